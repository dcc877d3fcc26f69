/*
 * Checks the text of the login entries, the place they are kept, and when they are written,
 * refreshed or removed. The first tests compare generated text whole, while the later ones work on
 * real files in a temporary folder named after the process id. The place comes from
 * XDG_CONFIG_HOME and HOME, which belong to the whole process, so a test that asks for the path
 * sets them first. The last test joins the parts: entries are put at launch_agent_path,
 * launch_at_login_on judges them, and refresh_launch_at_login repairs them.
 */
#include "lib/launch_at_login.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "build_config.h"
#include "platform/file_io.h"

namespace molarix {
namespace {

namespace fs = std::filesystem;

TEST(LaunchAtLogin, PropertyListByteForByte) {
    // The folder name holds the characters that XML reserves: "R&D <new>" has to come out as
    // "R&amp;D &lt;new&gt;", while its space stays. Comparing the whole text also pins the tabs,
    // the key order and the final newline.
    EXPECT_EQ(launch_agent_plist("uz.molarix.desktop", "/Applications/R&D <new>/Molarix.app/Contents/MacOS/molarix"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "\t<key>Label</key>\n"
              "\t<string>uz.molarix.desktop</string>\n"
              "\t<key>ProgramArguments</key>\n"
              "\t<array>\n"
              "\t\t<string>/Applications/R&amp;D &lt;new&gt;/Molarix.app/Contents/MacOS/molarix</string>\n"
              "\t</array>\n"
              "\t<key>RunAtLoad</key>\n"
              "\t<true/>\n"
              "\t<key>LimitLoadToSessionType</key>\n"
              "\t<string>Aqua</string>\n"
              "\t<key>ProcessType</key>\n"
              "\t<string>Interactive</string>\n"
              "</dict>\n"
              "</plist>\n");
    // "&" first, so an escape is never escaped twice; quotes stay as they are.
    EXPECT_NE(launch_agent_plist("id", "/a/&lt;\"'").find("<string>/a/&amp;lt;\"'</string>"), std::string::npos);
}

TEST(LaunchAtLogin, ExecLineQuotedForTheDesktopEntry) {
    // Two layers of escaping meet here. Quoting an Exec argument puts one backslash before a
    // quote, backtick, dollar or backslash, and the entry's string form then doubles each
    // backslash. So a quote in the path is stored as two backslashes and a quote, and one
    // backslash is stored as four. The C++ literals double them once more.
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/bin/molarix", "\"/usr/bin/molarix\""},
        {"/opt/My Apps/molarix", "\"/opt/My Apps/molarix\""},
        {"/opt/a\"b`c$d/m", "\"/opt/a\\\\\"b\\\\`c\\\\$d/m\""},
        {"/opt/back\\slash/m", "\"/opt/back\\\\\\\\slash/m\""},
    };
    for (const auto& [path, exec] : cases)
        EXPECT_EQ(autostart_entry(path), std::string("[Desktop Entry]\nType=Application\nName=Molarix\nExec=") + exec + "\n")
            << path;
}

TEST(LaunchAtLogin, EntryPathFollowsTheConfigFolder) {
    const std::string file = std::string(IDENTIFIER) + ".desktop";
    const char* home = std::getenv("HOME");
    // HOME is copied before it is changed, because the pointer from getenv may not survive a later
    // setenv.
    const std::optional<std::string> old_home = home ? std::optional<std::string>(home) : std::nullopt;
    setenv("XDG_CONFIG_HOME", "/cfg", 1);
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(launch_agent_path(), fs::path("/cfg/autostart") / file);
    // A relative XDG_CONFIG_HOME counts as not set, as the XDG base directory rules ask, so the
    // path falls back to .config under HOME.
    setenv("XDG_CONFIG_HOME", "relative", 1);
    EXPECT_EQ(launch_agent_path(), fs::path("/home/u/.config/autostart") / file);
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(launch_agent_path(), fs::path("/home/u/.config/autostart") / file);
    // With neither variable there is no folder to name, and the result is empty instead of a path
    // relative to the working directory.
    unsetenv("HOME");
    EXPECT_EQ(launch_agent_path(), std::nullopt);
    if (old_home) setenv("HOME", old_home->c_str(), 1);
}

TEST(LaunchAtLogin, WrittenOnlyWhenItDiffersDeletedWhenOff) {
    const fs::path folder = fs::temp_directory_path() / ("molarix-autostart-" + std::to_string(::getpid()));
    // An earlier process may have had the same id, so leftovers are cleared before the test relies
    // on an empty place.
    fs::remove_all(folder);
    const fs::path file = folder / "autostart" / "id.desktop";

    // Neither the folder nor its autostart subfolder exists yet, so this call has to create the
    // parents as well as the file.
    apply_launch_at_login_at(file, fs::path("/opt/molarix"), true);
    EXPECT_EQ(file_io::read(file), autostart_entry("/opt/molarix"));
    const auto written = fs::last_write_time(file);
    // Moving the time back an hour makes a rewrite visible. Without it, two writes close together
    // could carry the same time stamp and the check would prove nothing.
    fs::last_write_time(file, written - std::chrono::hours(1));
    apply_launch_at_login_at(file, fs::path("/opt/molarix"), true);
    EXPECT_EQ(fs::last_write_time(file), written - std::chrono::hours(1));

    // The program has moved, so the wanted text differs from the stored one and the file is
    // replaced.
    apply_launch_at_login_at(file, fs::path("/srv/moved/molarix"), true);
    EXPECT_EQ(file_io::read(file), autostart_entry("/srv/moved/molarix"));

    // A copy run from a mounted volume leaves the file as it is; no executable path writes nothing.
    apply_launch_at_login_at(file, fs::path("/Volumes/Molarix/molarix"), true);
    apply_launch_at_login_at(file, std::nullopt, true);
    EXPECT_EQ(file_io::read(file), autostart_entry("/srv/moved/molarix"));

    // A '%' has no Exec form the session starts: refused, and the entry stays as it was.
    apply_launch_at_login_at(file, fs::path("/opt/100%/molarix"), true);
    EXPECT_EQ(file_io::read(file), autostart_entry("/srv/moved/molarix"));
    // There is no earlier entry here, which shows that the refusal comes before the parent folder
    // is created.
    apply_launch_at_login_at(folder / "percent-only" / "x.desktop", fs::path("/opt/100%/molarix"), true);
    EXPECT_FALSE(fs::exists(folder / "percent-only"));

    apply_launch_at_login_at(file, fs::path("/opt/molarix"), false);
    EXPECT_FALSE(fs::exists(file));
    // Switching off twice is allowed: the second call finds no file and must simply return.
    apply_launch_at_login_at(file, fs::path("/opt/molarix"), false);
    apply_launch_at_login_at(folder / "Volumes-only" / "x.desktop", fs::path("/Volumes/M/molarix"), true);
    EXPECT_FALSE(fs::exists(folder / "Volumes-only"));
    fs::remove_all(folder);
}

// The switch reads the entry as the session will: through GIO.
TEST(LaunchAtLogin, OnOnlyWhenTheSessionCanStartTheEntry) {
    const fs::path folder = fs::temp_directory_path() / ("molarix-autostart-on-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder / "config" / "autostart");
    fs::create_directories(folder / "100%");
    // The link resolves to the running test, a program that surely exists and can be started, so
    // an entry naming it can count as on.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path percent = folder / "100%" / "molarix";
    // The link gives a real, startable program whose path holds a '%'. A refusal therefore comes
    // from that character and not from a missing file.
    fs::create_symlink(self, percent);
    setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    // The path is taken after XDG_CONFIG_HOME is set to an absolute folder; the optional is
    // dereferenced unchecked and relies on that.
    const fs::path file = *launch_agent_path();
    // Takes the Exec value as it is, without the quoting and the refusals of the real writer, so
    // that a form the program would not write itself can be tried.
    const auto entry_for = [](const std::string& exec) {
        return "[Desktop Entry]\nType=Application\nName=Molarix\nExec=" + exec + "\n";
    };

    // Empty content stands for no file at all. The "not an entry" text has an Exec key but no
    // group header above it, and the "hidden" text is a good entry with Hidden=true added, which
    // the entry format treats as deleted.
    struct Case {
        const char* what;
        std::optional<std::string> content;
        bool on;
    } cases[] = {
        {"no entry", std::nullopt, false},
        {"this program", autostart_entry(self.string()), true},
        {"a program that is not there", autostart_entry((folder / "gone").string()), false},
        {"a '%' escaped as the entry format asks", entry_for("\"" + (folder / "100%%" / "molarix").string() + "\""),
         false},
        {"not an entry", "Exec=" + self.string() + "\n", false},
        {"hidden", autostart_entry(self.string()) + "Hidden=true\n", false},
    };
    for (const auto& c : cases) {
        // Each case starts without a file, so the entry of the case before cannot decide the
        // result.
        fs::remove(file);
        if (c.content) {
            ASSERT_TRUE(file_io::replace(file, *c.content, 0644));
        }
        EXPECT_EQ(launch_at_login_on(), c.on) << c.what;
    }

    // At start an entry naming another place is pointed at this program; none is made from nothing.
    ASSERT_TRUE(file_io::replace(file, autostart_entry("/srv/old/molarix"), 0644));
    refresh_launch_at_login();
    EXPECT_EQ(file_io::read(file), autostart_entry(self.string()));
    EXPECT_TRUE(launch_at_login_on());
    fs::remove(file);
    refresh_launch_at_login();
    EXPECT_FALSE(fs::exists(file));

    // Switched on from a place with '%': refused, and the switch stays off.
    apply_launch_at_login_at(file, percent, true);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(launch_at_login_on());
    unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(folder);
}

}  // namespace
}  // namespace molarix
