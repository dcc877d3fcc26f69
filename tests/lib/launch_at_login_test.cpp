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
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/bin/molarix", "\"/usr/bin/molarix\""},
        {"/opt/My Apps/molarix", "\"/opt/My Apps/molarix\""},
        {"/opt/a\"b`c$d/m", "\"/opt/a\\\\\"b\\\\`c\\\\$d/m\""},
        {"/opt/back\\slash/m", "\"/opt/back\\\\\\\\slash/m\""},
        {"/opt/100%/m", "\"/opt/100%%/m\""},
    };
    for (const auto& [path, exec] : cases)
        EXPECT_EQ(autostart_entry(path), std::string("[Desktop Entry]\nType=Application\nName=Molarix\nExec=") + exec + "\n")
            << path;
}

TEST(LaunchAtLogin, EntryPathFollowsTheConfigFolder) {
    const std::string file = std::string(IDENTIFIER) + ".desktop";
    const char* home = std::getenv("HOME");
    const std::optional<std::string> old_home = home ? std::optional<std::string>(home) : std::nullopt;
    setenv("XDG_CONFIG_HOME", "/cfg", 1);
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(launch_agent_path(), fs::path("/cfg/autostart") / file);
    setenv("XDG_CONFIG_HOME", "relative", 1);
    EXPECT_EQ(launch_agent_path(), fs::path("/home/u/.config/autostart") / file);
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(launch_agent_path(), fs::path("/home/u/.config/autostart") / file);
    unsetenv("HOME");
    EXPECT_EQ(launch_agent_path(), std::nullopt);
    if (old_home) setenv("HOME", old_home->c_str(), 1);
}

TEST(LaunchAtLogin, WrittenOnlyWhenItDiffersDeletedWhenOff) {
    const fs::path folder = fs::temp_directory_path() / ("molarix-autostart-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    const fs::path file = folder / "autostart" / "id.desktop";

    apply_launch_at_login_at(file, fs::path("/opt/molarix"), true);
    EXPECT_EQ(file_io::read(file), autostart_entry("/opt/molarix"));
    const auto written = fs::last_write_time(file);
    fs::last_write_time(file, written - std::chrono::hours(1));
    apply_launch_at_login_at(file, fs::path("/opt/molarix"), true);
    EXPECT_EQ(fs::last_write_time(file), written - std::chrono::hours(1));

    apply_launch_at_login_at(file, fs::path("/srv/moved/molarix"), true);
    EXPECT_EQ(file_io::read(file), autostart_entry("/srv/moved/molarix"));

    // A copy run from a mounted volume leaves the file as it is; no executable path writes nothing.
    apply_launch_at_login_at(file, fs::path("/Volumes/Molarix/molarix"), true);
    apply_launch_at_login_at(file, std::nullopt, true);
    EXPECT_EQ(file_io::read(file), autostart_entry("/srv/moved/molarix"));

    apply_launch_at_login_at(file, fs::path("/opt/molarix"), false);
    EXPECT_FALSE(fs::exists(file));
    apply_launch_at_login_at(file, fs::path("/opt/molarix"), false);
    apply_launch_at_login_at(folder / "Volumes-only" / "x.desktop", fs::path("/Volumes/M/molarix"), true);
    EXPECT_FALSE(fs::exists(folder / "Volumes-only"));
    fs::remove_all(folder);
}

}  // namespace
}  // namespace molarix
