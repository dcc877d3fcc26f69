// The tray icon and its menu, rendered from the program's menu records.
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include "platform/qt/runtime.h"

namespace molarix::shell {

using qt::runtime;

namespace {

void fill_menu(QMenu& menu, const std::vector<MenuEntry>& entries) {
    menu.clear();
    for (const MenuEntry& e : entries) {
        if (e.kind == MenuEntry::Kind::Separator) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(QString::fromStdString(e.text));
        if (e.kind == MenuEntry::Kind::Check) {
            action->setCheckable(true);
            action->setChecked(e.checked);
        }
        QObject::connect(action, &QAction::triggered, action, [id = e.id] {
            if (runtime().handlers.tray_menu) runtime().handlers.tray_menu(id);
        });
    }
}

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
        if (!rt.tray) {
            rt.tray_menu = new QMenu;
            rt.tray = new QSystemTrayIcon(qt::embedded_icon(rt.config.tray_icon), qApp);
            rt.tray->setContextMenu(rt.tray_menu);
            QObject::connect(rt.tray, &QSystemTrayIcon::activated, [](QSystemTrayIcon::ActivationReason reason) {
                if (runtime().handlers.tray_click) runtime().handlers.tray_click(click_of(reason));
            });
        }
        fill_menu(*rt.tray_menu, menu);
        rt.tray->setToolTip(QString::fromStdString(tooltip));
        rt.tray->show();
    });
    if (!qApp) return std::unexpected("the event loop is not running");
    return result;
}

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
