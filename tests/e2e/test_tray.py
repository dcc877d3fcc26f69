"""The real tray icon on a private session bus: the menu it exposes, the tooltip, a click
toggling the main window and the quit item ending the process with code 0."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import PageServer, Program, TestCertificate, wait_for  # noqa: E402
from tray_watcher import TrayWatcher  # noqa: E402

BINARY = os.environ["MOLARIX_BINARY"]

EXPECTED_MENU = [
    "⚪ Molarix - Bridge", "-", "🔔 Уведомления вкл/выкл", "Открывать при входе в систему", "🌐 Перейти на сайт",
    "📱 Мобайл режим", "-", "🧹 Очистить кэш...", "🔄 Перезапустить", "🛠 Диагностика", "-",
    "Разработчик: Molarix Lab", "О программе (v0.7.3)", "-", "Выход",
]


class Tray(unittest.TestCase):
    def test_tray_icon_menu_click_and_quit(self):
        with tempfile.TemporaryDirectory() as tmp:
            crm = PageServer({"/": "<!doctype html><title>crm</title>"}, TestCertificate(tmp))
            tray = TrayWatcher()
            program = Program(BINARY, crm.origin).start()
            try:
                page = program.page(crm.origin)
                labels = wait_for(lambda: [("-" if p.get("type") == "separator" else p.get("label", ""))
                                           for _, p in tray.menu_entries()] or None, what="the tray menu")
                self.assertEqual(labels, EXPECTED_MENU)
                checks = {p.get("label"): p.get("toggle-state") for _, p in tray.menu_entries()
                          if p.get("toggle-type") == "checkmark"}
                self.assertEqual(checks, {"🔔 Уведомления вкл/выкл": 1, "Открывать при входе в систему": 0,
                                          "📱 Мобайл режим": 0})
                self.assertEqual(tray.item_property("ToolTip")[2], "Molarix")

                page.evaluate("molarix.emit('unread-changed', {count: 5})")
                wait_for(lambda: tray.item_property("ToolTip")[2] == "Molarix — 5 непрочитанных", what="tooltip")
                page.evaluate("molarix.emit('unread-changed', {count: -1})")
                page.evaluate("molarix.emit('unread-changed', {count: 0})")
                wait_for(lambda: tray.item_property("ToolTip")[2] == "Molarix", what="tooltip back")

                visible = lambda: page.evaluate("document.visibilityState").get("ok")
                wait_for(lambda: visible() == "visible", what="the main window after the splash")
                tray.activate()
                wait_for(lambda: visible() == "hidden", what="hidden by a click")
                tray.activate()
                wait_for(lambda: visible() == "visible", what="shown by a click")

                tray.click_menu_entry("Выход")
                self.assertEqual(program.process.wait(timeout=20), 0)
                page.close()
            finally:
                program.stop()
                tray.close()
                crm.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
