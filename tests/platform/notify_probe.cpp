// Raises one notification and does nothing else with the session bus, then stays a moment so
// that a message the program failed to send cannot be blamed on its exit.
#include <chrono>
#include <thread>

#include "platform/shell.h"

int main() {
    molarix::shell::Notice notice;
    notice.title = "Снимок загружен";
    notice.body = "Пациент 42";
    notice.tag = "xray";
    molarix::shell::notify(notice);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    return 0;
}
