// The tray icon and its menu, rendered from the program's menu records.
#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QSystemTrayIcon>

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

}  // namespace

std::expected<void, std::string> set_tray(const std::string& tooltip, std::vector<MenuEntry> menu) {
    std::expected<void, std::string> result;
    qt::run_on_main([&] {
        qt::Runtime& rt = runtime();
        // The icon, menu and connections are made on the first call only; later calls refresh the
        // entries and tooltip, so no handler is connected twice.
        if (!rt.tray) {
            rt.tray_menu = new QMenu;
            rt.tray = new QSystemTrayIcon(qt::embedded_icon(rt.config.tray_icon), qApp);
            rt.tray->setContextMenu(rt.tray_menu);
            qApp->installEventFilter(new XEmbedClicks(qApp));
            QObject::connect(rt.tray, &QSystemTrayIcon::activated, [](QSystemTrayIcon::ActivationReason reason) {
                if (runtime().handlers.tray_click) runtime().handlers.tray_click(click_of(reason));
            });
        }
        fill_menu(*rt.tray_menu, menu);
        rt.tray->setToolTip(QString::fromStdString(tooltip));
        rt.tray->show();
    });
    // The lambda never sets an error, so a missing application object is the only failure
    // reported.
    if (!qApp) return std::unexpected("the event loop is not running");
    return result;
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
        if (runtime().tray) runtime().tray->setToolTip(QString::fromStdString(tooltip));
    });
}

}  // namespace molarix::shell
