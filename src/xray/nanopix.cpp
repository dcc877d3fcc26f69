#include "xray/nanopix.h"

#include <sqlite3.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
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

// Room for one more output step, doubling but never past one byte over the cap (that byte is
// how an oversized block is noticed).
void grow(std::vector<std::uint8_t>& out, std::size_t produced) {
    if (out.size() - produced >= ZSTD_DStreamOutSize() || out.size() > MAX_IOSM_BLOCK) return;
    const std::size_t wanted = std::max(out.capacity(), std::max(2 * out.size(), produced + ZSTD_DStreamOutSize()));
    const std::size_t size = std::min(wanted, MAX_IOSM_BLOCK + 1);
    if (size > out.capacity()) out.reserve(size);
    out.resize(size);
}

std::expected<std::vector<std::uint8_t>, std::string> decompress(std::FILE* file) {
    const auto failure = [](std::string_view why) { return std::unexpected(fmt::format("распаковка: {}", why)); };
    std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
    if (!dctx) return failure("не удалось создать распаковщик");
    std::vector<std::uint8_t> in(ZSTD_DStreamInSize());
    std::vector<std::uint8_t> out;
    std::size_t produced = 0;
    std::size_t last_result = 0;
    bool any_input = false;
    for (;;) {
        const std::size_t got = std::fread(in.data(), 1, in.size(), file);
        if (got == 0) {
            if (std::ferror(file)) return std::unexpected(fmt::format("чтение: {}", std::strerror(errno)));
            break;
        }
        if (!any_input) {
            // Knowing the size up front spares the copies of a growing buffer.
            const unsigned long long size = ZSTD_getFrameContentSize(in.data(), got);
            if (size != ZSTD_CONTENTSIZE_UNKNOWN && size != ZSTD_CONTENTSIZE_ERROR && size <= MAX_IOSM_BLOCK)
                out.reserve(static_cast<std::size_t>(size));
            any_input = true;
        }
        ZSTD_inBuffer input{in.data(), got, 0};
        while (input.pos < input.size) {
            grow(out, produced);
            ZSTD_outBuffer output{out.data() + produced, out.size() - produced, 0};
            last_result = ZSTD_decompressStream(dctx.get(), &output, &input);
            if (ZSTD_isError(last_result)) return failure(ZSTD_getErrorName(last_result));
            produced += output.pos;
            if (produced > MAX_IOSM_BLOCK) return failure("данные снимка больше допустимого размера");
        }
    }
    // Flush what the decoder still holds once the input is spent.
    while (any_input && last_result != 0) {
        grow(out, produced);
        ZSTD_inBuffer input{in.data(), 0, 0};
        ZSTD_outBuffer output{out.data() + produced, out.size() - produced, 0};
        last_result = ZSTD_decompressStream(dctx.get(), &output, &input);
        if (ZSTD_isError(last_result)) return failure(ZSTD_getErrorName(last_result));
        produced += output.pos;
        if (produced > MAX_IOSM_BLOCK) return failure("данные снимка больше допустимого размера");
        if (output.pos == 0) return failure("данные обрываются");
    }
    if (!any_input) return failure("пустой файл");
    out.resize(produced);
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
    const std::size_t n = block.size();
    if (n < 64) return std::unexpected(BROKEN);
    const std::uint32_t width = side(std::bit_cast<float>(u32(block, 44)));
    const std::uint32_t height = side(std::bit_cast<float>(u32(block, 48)));
    if (width < 1 || width > 10000 || height < 1 || height > 10000)
        return std::unexpected(fmt::format("неверный размер снимка {}×{}", width, height));
    const std::uint32_t area = u32(block, 24);
    const std::uint64_t samples = std::uint64_t{width} * height;
    if (area > n || n - area + 2 * samples > n) return std::unexpected(BROKEN);

    const std::uint8_t* src = block.data() + (n - area);
    const auto sample = [src](std::size_t i) {
        return static_cast<std::uint16_t>(src[2 * i] | src[2 * i + 1] << 8);
    };
    std::uint16_t lo = 0xFFFF, hi = 0;
    for (std::size_t i = 0; i < samples; ++i) {
        const std::uint16_t v = sample(i);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    if (lo == hi) return std::unexpected("пустой снимок");

    // Every 16-bit value maps the same way: one table instead of a division per sample.
    std::vector<std::uint8_t> table(std::size_t{hi} + 1);
    const float range = static_cast<float>(hi - lo);
    for (std::uint32_t v = lo; v <= hi; ++v) {
        const float value = (static_cast<float>(v - lo) * 255.0f) / range;
        table[v] = static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f));
    }
    image::Image out{.width = width, .height = height, .format = image::Format::Gray, .pixels = {}};
    out.pixels.resize(samples);
    for (std::size_t i = 0; i < samples; ++i) out.pixels[i] = table[sample(i)];
    return out;
}

std::expected<image::Image, std::string> iosm_image(const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return std::unexpected(fmt::format("чтение: {}", std::error_code(errno, std::generic_category()).message()));
    auto block = decompress(file.get());
    if (!block) return std::unexpected(std::move(block.error()));
    return decode_iosm_block(*block);
}

}  // namespace molarix::xray
