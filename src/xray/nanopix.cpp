#include "xray/nanopix.h"

#include <sqlite3.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/utf8.h"

namespace molarix::xray {
namespace {

constexpr const char* BROKEN = "файл снимка повреждён";
constexpr int BUSY_TIMEOUT_MS = 5000;

std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}

// Truncation toward zero, saturating, NaN as 0.
std::uint32_t side(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtCloser {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
struct DctxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

std::string column_text(sqlite3_stmt* stmt, int column) {
    if (sqlite3_column_type(stmt, column) != SQLITE_TEXT) return {};
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    const std::string_view value(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
    return utf8::valid(value) ? std::string(value) : std::string();
}

using Piece = std::span<const std::uint8_t>;
using Take = std::function<void(Piece)>;
// One whole pass over the decompressed block, piece by piece from its start: its size in bytes.
using Pass = std::function<std::expected<std::uint64_t, std::string>(const Take&)>;

// Decompresses the file from its start, every frame of it, handing on each piece as it comes.
std::expected<std::uint64_t, std::string> stream_block(std::FILE* file, const Take& take) {
    const auto failure = [](std::string_view why) { return std::unexpected(fmt::format("распаковка: {}", why)); };
    if (std::fseek(file, 0, SEEK_SET) != 0) return std::unexpected(fmt::format("чтение: {}", std::strerror(errno)));
    std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
    if (!dctx) return failure("не удалось создать распаковщик");
    std::vector<std::uint8_t> in(ZSTD_DStreamInSize());
    std::vector<std::uint8_t> out(ZSTD_DStreamOutSize());
    std::uint64_t produced = 0;
    std::size_t last_result = 0;
    bool any_input = false;
    const auto step = [&](ZSTD_inBuffer& input) -> std::expected<std::size_t, std::string> {
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        last_result = ZSTD_decompressStream(dctx.get(), &output, &input);
        if (ZSTD_isError(last_result)) return failure(ZSTD_getErrorName(last_result));
        produced += output.pos;
        if (produced > MAX_IOSM_BLOCK) return failure("данные снимка больше допустимого размера");
        take(Piece(out.data(), output.pos));
        return output.pos;
    };
    for (;;) {
        const std::size_t got = std::fread(in.data(), 1, in.size(), file);
        if (got == 0) {
            if (std::ferror(file)) return std::unexpected(fmt::format("чтение: {}", std::strerror(errno)));
            break;
        }
        any_input = true;
        ZSTD_inBuffer input{in.data(), got, 0};
        while (input.pos < input.size)
            if (auto made = step(input); !made) return std::unexpected(made.error());
    }
    // Flush what the decoder still holds once the input is spent.
    while (any_input && last_result != 0) {
        ZSTD_inBuffer input{in.data(), 0, 0};
        const auto made = step(input);
        if (!made) return std::unexpected(made.error());
        if (*made == 0) return failure("данные обрываются");
    }
    if (!any_input) return failure("пустой файл");
    return produced;
}

// Where the samples lie in a block of `n` bytes whose first 64 bytes are `head`.
struct SampleArea {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t start = 0;
    std::uint64_t count() const { return std::uint64_t{width} * height; }
};

std::expected<SampleArea, std::string> sample_area(std::span<const std::uint8_t> head, std::uint64_t n) {
    if (n < 64) return std::unexpected(BROKEN);
    const std::uint32_t width = side(std::bit_cast<float>(u32(head, 44)));
    const std::uint32_t height = side(std::bit_cast<float>(u32(head, 48)));
    if (width < 1 || width > 10000 || height < 1 || height > 10000)
        return std::unexpected(fmt::format("неверный размер снимка {}×{}", width, height));
    const std::uint32_t area = u32(head, 24);
    const SampleArea found{width, height, n - area};
    if (area > n || n - area + 2 * found.count() > n) return std::unexpected(BROKEN);
    return found;
}

// What a pass over the block found: its size and where its samples lie (or why they cannot).
struct Walk {
    std::uint64_t size = 0;
    std::expected<SampleArea, std::string> area = std::unexpected(BROKEN);
};

// One pass that hands every sample, in order, to `use`, wherever the pieces of the block fall (a
// sample may straddle two). The area is taken from the head with `n` as the block's size: the
// samples are the right ones only when the walk's size comes out as `n`.
template <class Use>
std::expected<Walk, std::string> walk_samples(const Pass& pass, std::uint64_t n, Use use) {
    std::array<std::uint8_t, 64> head{};
    std::uint64_t at = 0;  // bytes of the block seen so far
    Walk walk;
    int carry = -1;  // the low byte of a sample whose high byte comes next
    const auto samples = [&](const std::uint8_t* p, std::uint64_t offset, std::size_t len) {
        const SampleArea& area = *walk.area;
        const std::uint64_t begin = std::max(offset, area.start);
        const std::uint64_t end = std::min(offset + len, area.start + 2 * area.count());
        for (std::uint64_t i = begin; i < end; ++i) {
            const std::uint8_t byte = p[i - offset];
            if (carry < 0) {
                carry = byte;
            } else {
                use(static_cast<std::uint16_t>(carry | byte << 8));
                carry = -1;
            }
        }
    };
    const auto size = pass([&](Piece piece) {
        std::size_t used = 0;
        if (at < head.size()) {
            used = std::min<std::size_t>(piece.size(), head.size() - at);
            std::memcpy(head.data() + at, piece.data(), used);
            at += used;
            if (at < head.size()) return;
            walk.area = sample_area(head, n);
            if (walk.area) samples(head.data(), 0, head.size());
        }
        if (walk.area) samples(piece.data() + used, at, piece.size() - used);
        at += piece.size() - used;
    });
    if (!size) return std::unexpected(size.error());
    walk.size = *size;
    if (walk.size < head.size()) walk.area = std::unexpected(BROKEN);
    return walk;
}

// Samples mapped linearly from their range onto 0 to 255. The range takes a pass of its own, so
// that the 16-bit samples are never held whole beside the picture.
std::expected<image::Image, std::string> decode_block(const Pass& pass, std::optional<std::uint64_t> size_hint) {
    std::uint16_t lo = 0xFFFF, hi = 0;
    const auto range = [&](std::uint16_t v) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    };
    // Without a size announced up front, one pass learns it; an announced size that turns out
    // not to be the whole block's (more frames follow) costs one pass more.
    std::uint64_t n = size_hint.value_or(0);
    auto walk = walk_samples(pass, n, range);
    while (walk && walk->size != n) {
        n = walk->size, lo = 0xFFFF, hi = 0;
        walk = walk_samples(pass, n, range);
    }
    if (!walk) return std::unexpected(walk.error());
    if (!walk->area) return std::unexpected(walk->area.error());
    if (lo == hi) return std::unexpected("пустой снимок");

    // Every 16-bit value maps the same way: one table instead of a division per sample. Values
    // past the range (the file changed between the passes) land on its ends.
    std::vector<std::uint8_t> table(0x10000, 0);
    const float span = static_cast<float>(hi - lo);
    for (std::uint32_t v = lo; v <= 0xFFFF; ++v) {
        const float value = (static_cast<float>(v - lo) * 255.0f) / span;
        table[v] = static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f));
    }
    const SampleArea area = *walk->area;
    image::Image out{.width = area.width, .height = area.height, .format = image::Format::Gray, .pixels = {}};
    out.pixels.resize(area.count());
    std::size_t next = 0;
    const auto mapped = walk_samples(pass, n, [&](std::uint16_t v) {
        if (next < out.pixels.size()) out.pixels[next++] = table[v];
    });
    if (!mapped) return std::unexpected(mapped.error());
    if (mapped->size != n || next != out.pixels.size()) return std::unexpected(BROKEN);
    return out;
}

}  // namespace

std::filesystem::path nanopix_database(const std::filesystem::path& folder) {
    return folder / "database" / "NanoPix.db3";
}

std::expected<std::string, std::string> nanopix_card(const std::filesystem::path& image) {
    const auto parent = image.parent_path();
    const auto name = parent.filename();
    if (parent == image || name.empty()) return std::unexpected("не найден номер карты в пути");
    return utf8::lossy(name.string());
}

std::expected<NanopixPatient, std::string> nanopix_patient(const std::filesystem::path& database,
                                                           const std::string& card) {
    const std::string path = database.string();
    const auto not_opened = std::unexpected(fmt::format("не открылась база NanoPix: {}", utf8::lossy(path)));
    if (path.find('\0') != std::string::npos) return not_opened;
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    std::unique_ptr<sqlite3, DbCloser> db(raw);
    if (opened != SQLITE_OK) return not_opened;
    sqlite3_extended_result_codes(db.get(), 1);
    sqlite3_busy_timeout(db.get(), BUSY_TIMEOUT_MS);

    const auto db_error = [&] { return std::unexpected(fmt::format("база NanoPix: {}", sqlite3_errmsg(db.get()))); };
    sqlite3_stmt* raw_stmt = nullptr;
    if (sqlite3_prepare_v2(db.get(), "SELECT last_name, first_name, sex FROM Patient WHERE id = ?1", -1, &raw_stmt,
                           nullptr) != SQLITE_OK)
        return db_error();
    std::unique_ptr<sqlite3_stmt, StmtCloser> stmt(raw_stmt);
    if (sqlite3_bind_text(stmt.get(), 1, card.data(), static_cast<int>(card.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        return db_error();
    const int step = sqlite3_step(stmt.get());
    if (step == SQLITE_DONE) return std::unexpected(fmt::format("в NanoPix нет пациента с картой №{}", card));
    if (step != SQLITE_ROW) return db_error();
    return NanopixPatient{column_text(stmt.get(), 0), column_text(stmt.get(), 1), column_text(stmt.get(), 2)};
}

std::expected<image::Image, std::string> decode_iosm_block(std::span<const std::uint8_t> block) {
    const Pass whole = [&](const Take& take) -> std::expected<std::uint64_t, std::string> {
        take(block);
        return block.size();
    };
    return decode_block(whole, block.size());
}

std::expected<image::Image, std::string> iosm_image(const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return std::unexpected(fmt::format("чтение: {}", std::error_code(errno, std::generic_category()).message()));
    // The size the first frame announces, when it does, spares the pass that would learn it.
    std::optional<std::uint64_t> announced;
    std::array<std::uint8_t, 18> start{};  // the longest frame header
    const std::size_t got = std::fread(start.data(), 1, start.size(), file.get());
    const unsigned long long size = ZSTD_getFrameContentSize(start.data(), got);
    if (size != ZSTD_CONTENTSIZE_UNKNOWN && size != ZSTD_CONTENTSIZE_ERROR && size <= MAX_IOSM_BLOCK) announced = size;
    const Pass decompress = [&](const Take& take) { return stream_block(file.get(), take); };
    return decode_block(decompress, announced);
}

}  // namespace molarix::xray
