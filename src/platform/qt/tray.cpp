// The tray icon and its menu, rendered from the program's menu records.
#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QSystemTrayIcon>

#include <chrono>
#include <system_error>
#include <thread>

#include "platform/log.h"
#include "platform/qt/desktop_bus.h"
#include "platform/qt/runtime.h"

namespace molarix::shell {

using qt::runtime;

namespace {

// Rebuilds the menu from scratch on every change: clear() deletes the actions the menu owns, and
// their connections go with them.
void fill_menu(QMenu& menu, const std::vector<MenuEntry>& entries) {
    menu.clear();
    for (const MenuEntry& e : entries) {
        if (e.kind == MenuEntry::Kind::Separator) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(QString::fromStdString(e.text));
        if (e.kind == MenuEntry::Kind::Check) {
            // Qt flips a checkable action by itself when clicked; the program's own value shows
            // again at the next fill.
            action->setCheckable(true);
            action->setChecked(e.checked);
        }
        // The id is copied because the action outlives the entries it was built from.
        QObject::connect(action, &QAction::triggered, action, [id = e.id] {
            if (runtime().handlers.tray_menu) runtime().handlers.tray_menu(id);
        });
    }
}

// The XEmbed tray icon (the fallback where no StatusNotifierItem host runs) reports a left click
// on the press and a double click as a press of its own. The program acts on the release only:
// the left presses are taken from that icon's widget and its left release is reported here.
class XEmbedClicks : public QObject {
public:
    using QObject::QObject;

protected:
    // Installed on the application, this sees the events of every object, so the cheap type test
    // comes before the widget is identified. A double click arrives as press, release, double
    // click, release: the first release reports LeftUp, the second is silenced by the flag.
    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto type = event->type();
        if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease && type != QEvent::MouseButtonDblClick)
            return false;
        if (!is_xembed_icon(watched) || static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton) return false;
        if (type == QEvent::MouseButtonDblClick) {
            after_double_click_ = true;
            return true;
        }
        if (type == QEvent::MouseButtonRelease) {
            if (!after_double_click_ && runtime().handlers.tray_click) runtime().handlers.tray_click(TrayClick::LeftUp);
            after_double_click_ = false;
            // The release still goes on to the widget; only the presses are withheld.
            return false;
        }
        return true;
    }

private:
    // The icon's widget is a class internal to Qt, so it is recognised by its name rather than by
    // a cast.
    static bool is_xembed_icon(QObject* watched) {
        return watched->isWidgetType() && (watched->objectName() == QLatin1String("QSystemTrayIconSys") ||
                                           qstrcmp(watched->metaObject()->className(), "QSystemTrayIconSys") == 0);
    }
    bool after_double_click_ = false;
};

// Trigger stands for a left click from tray icons other than the XEmbed one, whose left presses
// never get as far as activated. Context and unknown reasons both count as Right.
TrayClick click_of(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
        case QSystemTrayIcon::Trigger: return TrayClick::LeftUp;
        case QSystemTrayIcon::DoubleClick: return TrayClick::Double;
        case QSystemTrayIcon::MiddleClick: return TrayClick::Middle;
        default: return TrayClick::Right;
    }
}

// A watcher that answers does so in milliseconds; one that is only busy (a desktop still starting
// at login) is asked again for a while with the bus's own time-out.
constexpr auto FIRST_PROBE = std::chrono::milliseconds(1500);
constexpr auto LATER_PROBE = std::chrono::milliseconds(25000);
constexpr int LATER_PROBES = 4;

void make_icon() {
    qt::Runtime& rt = runtime();
    if (rt.tray || rt.tray_gone) return;
    rt.tray = new QSystemTrayIcon(qt::embedded_icon(rt.config.tray_icon), qApp);
    rt.tray->setContextMenu(rt.tray_menu);
    qApp->installEventFilter(new XEmbedClicks(qApp));
    QObject::connect(rt.tray, &QSystemTrayIcon::activated, [](QSystemTrayIcon::ActivationReason reason) {
        if (runtime().handlers.tray_click) runtime().handlers.tray_click(click_of(reason));
    });
    rt.tray->setToolTip(rt.tray_tooltip);
    rt.tray->show();
}

// The toolkit asks a StatusNotifierWatcher that owns its name, on the UI thread and with the bus's
// 25 s time-out, before it makes the icon. The watcher is asked here first, off that thread: the
// icon is made once it answers, or at once when there is none (the XEmbed tray then, if any).
void probe_then_make_icon() {
    auto probe = [] {
        auto host = qt::probe_tray_host(FIRST_PROBE);
        if (host == qt::TrayHost::Silent) {
            log::warn("tray: the desktop's tray host does not answer; the icon waits for it");
            for (int i = 0; i < LATER_PROBES && host == qt::TrayHost::Silent; ++i)
                host = qt::probe_tray_host(LATER_PROBE);
        }
        if (host == qt::TrayHost::Silent) {
            log::warn("tray: the desktop's tray host never answered; no tray icon");
            return;
        }
        post_to_main(make_icon);
    };
    try {
        // Not a task of the pool: the end of the program must not wait for a silent watcher.
        std::thread(probe).detach();
    } catch (const std::system_error&) {
        log::warn("tray: no thread to ask the tray host; no tray icon");
    }
}

}  // namespace

namespace qt {

// The icon goes first, while the application object and its platform layer are whole: the
// XEmbed icon is a widget, which must not outlive them.
void remove_tray() {
    Runtime& rt = runtime();
    rt.tray_gone = true;
    if (rt.tray) {
        rt.tray->hide();
        delete rt.tray;
        rt.tray = nullptr;
    }
    delete rt.tray_menu;
    rt.tray_menu = nullptr;
}

}  // namespace qt

std::expected<void, std::string> set_tray(const std::string& tooltip, std::vector<MenuEntry> menu) {
    if (!qApp) return std::unexpected("the event loop is not running");
    qt::run_on_main([&] {
        qt::Runtime& rt = runtime();
        rt.tray_tooltip = QString::fromStdString(tooltip);
        if (!rt.tray_menu) {
            rt.tray_menu = new QMenu;
            probe_then_make_icon();
        }
        fill_menu(*rt.tray_menu, menu);
        if (rt.tray) rt.tray->setToolTip(rt.tray_tooltip);
    });
    return {};
}

// Returns without waiting for the change, hence the menu moved into the task. An update that runs
// before set_tray has made the menu is dropped.
void set_tray_menu(std::vector<MenuEntry> menu) {
    post_to_main([menu = std::move(menu)] {
        if (runtime().tray_menu) fill_menu(*runtime().tray_menu, menu);
    });
}

void set_tray_tooltip(const std::string& tooltip) {
    post_to_main([tooltip] {
        qt::Runtime& rt = runtime();
        rt.tray_tooltip = QString::fromStdString(tooltip);
        if (rt.tray) rt.tray->setToolTip(rt.tray_tooltip);
    });
}

}  // namespace molarix::shell
