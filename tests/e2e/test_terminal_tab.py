"""The Terminal tab in the real program, in a network namespace of its own with a terminal on
192.168.50.2 and the CRM server on loopback: the unpaired view, the code checks, the search,
pairing with its two questions answered in native yes/no boxes, the corrections, jobs from the
server in the journal, the sync spinner, the password form and the state rules."""
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakes"))
from harness import PageHelpers, bridge_page, wait_for  # noqa: E402
from terminal_fake import FakeSadp, FakeTerminal, probe_match  # noqa: E402
from terminal_fake_crm import TerminalCase  # noqa: E402
from terminal_model import TerminalModel  # noqa: E402
# A device name that would become markup if the page ever inserted it as HTML.
NAME = "<i>Ресепшн</i>"


def molarix_windows():
    return set(subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Molarix$"],
                              capture_output=True, text=True).stdout.split())


class Jobs:
    """The CRM server's job queue: pending once, then each job taken in turn."""

    def __init__(self):
        self.queue = []
        self.closed = set()  # (job id, stage) answered 409

    def __call__(self, action, body):
        if action == "attendance_terminal_job_poll":
            return 200, json.dumps({"pending": bool(self.queue)})
        if action == "attendance_terminal_job_take":
            return 200, json.dumps({"job": self.queue.pop(0)} if self.queue else {})
        data = json.loads(body)
        return (409, "{}") if (data["jobId"], data["stage"]) in self.closed else (200, "{}")


class TerminalTab(PageHelpers, TerminalCase):
    @classmethod
    def make_terminal(cls):
        return FakeTerminal(https_port=None, name=NAME.replace("<", "&lt;").replace(">", "&gt;"))

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.jobs = Jobs()
        default = cls.crm.handler
        cls.crm.handler = lambda action, query, headers, body: (
            cls.jobs(action, body) if action.startswith("attendance_terminal_job_") else default(action, query, headers, body))
        cls.model = TerminalModel(cls.terminal)
        cls.sadp = FakeSadp("192.168.50.2", [probe_match("192.168.50.2")])
        cls.program = cls.make_program().start()
        cls.tray.click_menu_entry("Bridge")
        cls.page = bridge_page(cls.program)
        cls.page.evaluate("document.querySelector('[data-tab=term]').click(), 1")
        time.sleep(0.5)

    @classmethod
    def tearDownClass(cls):
        cls.page.close()
        cls.program.stop()
        cls.sadp.stop()
        super().tearDownClass()

    def hidden(self, element_id):
        return self.js(f"document.getElementById('{element_id}').hidden")

    def click(self, element_id):
        # Deferred: a click whose handler asks confirm() must not hold this call open.
        self.js(f"(setTimeout(() => document.getElementById('{element_id}').click(), 0), 1)")

    def type_into(self, element_id, value):
        self.js(f"(document.getElementById('{element_id}').value = {json.dumps(value)}, 1)")

    def toast(self, text, bad=False):
        wait_for(lambda: self.js("[toast.textContent, toast.classList.contains('bad')]") == [text, bad],
                 what=f"the toast {text!r}")

    def state(self, text):
        wait_for(lambda: self.text("tStateText") == text, timeout=45, what=f"the state {text!r}")

    def rows(self):
        return self.js("[...document.querySelectorAll('#tList .t-entry')].map((r) =>"
                       " [...r.children].map((c) => c.textContent))")

    def answer_box(self, key, before):
        """Answers the one native box that appears beside the windows `before`; touches no page
        while it is open."""
        box = wait_for(lambda: next(iter(molarix_windows() - before), None), timeout=30, what="a yes/no box")
        time.sleep(0.3)
        subprocess.run(["xdotool", "windowfocus", "--sync", box], timeout=10)
        subprocess.run(["xdotool", "key", key], timeout=10)
        wait_for(lambda: box not in molarix_windows(), what="the box closed")

    def puts(self, path):
        return self.terminal.received("PUT", path)

    def sync_and_wait(self, text):
        self.click("tSync")
        self.state(text)

    def test_1_not_paired(self):
        self.assertEqual(self.text("tStateText"), "Не подключён")
        self.assertEqual(self.text("tMeta"), "Отметки с терминала отпечатков не досылаются")
        self.assertEqual(self.text("tTabState"), "")
        for element in ("tSync", "tCheckCard", "tPassCard"):
            self.assertTrue(self.hidden(element), element)
        self.assertEqual(self.text("tPairBtn"), "Подключить")
        self.assertEqual(self.js("document.querySelector('#tList .t-empty').innerText.split('\\n')"),
                         ["Терминал не подключён", "Найдите терминал, введите код из Molarix и пароль admin терминала."])

        self.type_into("tCode", "ABC-123")
        self.click("tPairBtn")
        self.toast("Код подключения — 8 символов", bad=True)
        self.type_into("tCode", "abcd-1234")
        self.click("tPairBtn")
        self.toast("Введите пароль admin терминала", bad=True)
        self.assertEqual(self.crm.posts("attendance_terminal_pair"), [])

    def test_2_find_and_pair_with_the_two_questions(self):
        self.click("tFind")
        wait_for(lambda: self.js("[...document.querySelectorAll('#tFound button')].map((b) => b.textContent)")
                 == ["AT-300F · 192.168.50.2"], timeout=15, what="the found terminal")
        self.assertEqual(self.js("tIp.value"), "192.168.50.2")

        self.type_into("tCode", "abcd-1234")
        self.type_into("tPass", "Admin12345")
        windows = molarix_windows()
        self.click("tPairBtn")
        # The clock question comes first; nothing is written before the yes.
        self.answer_box("Return", windows)
        wait_for(lambda: self.puts("/ISAPI/System/time"), what="the clock written")
        self.assertEqual(len(self.puts("/ISAPI/System/time/ntpServers/1")), 1)
        # Then the keys question, only after the clock command finished; a no writes nothing.
        self.answer_box("Escape", windows)
        time.sleep(1.0)
        self.assertEqual([r for r in self.terminal.requests if r["method"] == "PUT" and "keyCfg" in r["target"]], [])
        self.assertEqual(self.crm.bodies("attendance_terminal_pair")[0]["code"], "ABCD1234")

        self.toast("Часы терминала исправлены")
        self.assertEqual(self.js("[tCode.value, tPass.value]"), ["", ""])
        self.state("Работает")
        self.assertEqual(self.text("tTabState"), "· вкл")
        self.assertTrue(self.js("tState.classList.contains('on')"))
        meta = self.text("tMeta")
        self.assertTrue(meta.startswith(NAME + " · AT-300F · 192.168.50.2 · связь "), meta)
        self.assertIn("сотрудников в терминале: 2", meta)
        self.assertEqual(self.text("tSyncText"), "Проверить сейчас")
        self.assertEqual(self.text("tPairBtn"), "Подключить заново")
        self.assertTrue(self.text("tClock").startswith("В порядке: время "), self.text("tClock"))
        self.assertIn("пояс CST-5:00:00, NTP pool.ntp.org", self.text("tClock"))
        self.assertTrue(self.hidden("tFixClock"))
        self.assertEqual(self.text("tPush"), "Терминал отправляет события на crm.molarix.example/attendance/push")
        self.assertTrue(self.hidden("tFixPush"))
        self.assertEqual(self.text("tButtons"), "Отличается: режим «auto», нужен ручной с обязательным выбором статуса;"
                                                " кнопка 3: сейчас «выключена», нужно: обед")
        self.assertFalse(self.hidden("tFixButtons"))
        rows = self.rows()
        self.assertIn([rows[0][0], "часы терминала: пояс CST-5:00:00, NTP pool.ntp.org", "Готово"], rows)
        self.assertIn(["терминал подключён: " + NAME, "Готово"], [r[1:] for r in rows])
        # Remote texts stay text.
        self.assertEqual(self.js("document.querySelectorAll('#viewTerm i').length"), 0)

    def test_3_keys_are_written_after_a_yes(self):
        windows = molarix_windows()
        self.click("tFixButtons")
        self.answer_box("Return", windows)
        self.toast("Кнопки записаны в терминал")
        self.assertEqual(self.text("tButtons"),
                         "В порядке: ручной режим, выбор статуса обязателен, шесть кнопок по раскладке Molarix.")
        self.assertTrue(self.hidden("tFixButtons"))
        written = [json.loads(r["body"]) for r in self.puts("/ISAPI/AccessControl/keyCfg/3/attendance?format=json")]
        self.assertEqual(written, [{"Attendance": {"attendanceStatus": "breakOut", "enable": True, "label": "TUSHLIK"}}])
        self.assertEqual(self.rows()[0][1:], ["кнопки и ручной режим учёта записаны в терминал", "Готово"])

    def test_4_jobs_from_the_server_show_in_the_journal(self):
        self.jobs.closed.add(("j2", "capture"))
        self.jobs.queue += [{"id": "j1", "kind": "enroll", "name": "Сидорова <b>"},
                            {"id": "j2", "kind": "enroll", "employeeNo": "1", "name": "Иванова"},
                            {"id": "j3", "employeeNo": "2", "fingerMax": 0}]
        # The poller looked for a device key at start and looks again a minute later.
        wait_for(lambda: len(self.crm.posts("attendance_terminal_job_take")) >= 4, timeout=75, what="the drain")
        wait_for(lambda: self.rows()[0][1] == "запись пальца: № 2 — не вышло: finger_limit", what="the last job")
        messages = [r[1:] for r in self.rows()[:6]]
        self.assertEqual(messages, [
            ["запись пальца: № 2 — не вышло: finger_limit", "Ошибка"],
            ["запись пальца: № 2", "В работе"],
            ["запись пальца: Иванова — отменено в Molarix", "Отменено"],
            ["запись пальца: Иванова", "В работе"],
            ["запись пальца: Сидорова <b> — готово (№ 3)", "Готово"],
            ["запись пальца: Сидорова <b>", "В работе"],
        ])
        self.assertEqual(self.model.people["3"], ["Сидорова <b>", 1])
        self.assertEqual(self.js("document.querySelectorAll('#tList b b').length"), 0)
        stages = [(b["jobId"], b["stage"]) for b in self.crm.bodies("attendance_terminal_job_report")]
        self.assertEqual(stages, [("j1", "user"), ("j1", "capture"), ("j1", "writing"), ("j1", "done"),
                                  ("j2", "capture"), ("j3", "failed")])

    def test_5_spinner_and_password_form(self):
        self.terminal.password = "Changed-1"
        # The first change after the click may stop the spinner at once: note every start.
        self.js("(window.spins = 0, new MutationObserver(() => { if (tSync.classList.contains('checking')) spins++; })"
                ".observe(tSync, {attributes: true, attributeFilter: ['class']}), 1)")
        self.click("tSync")
        wait_for(lambda: self.js("spins") > 0, what="the spinner")
        self.toast("Проверяю терминал")
        self.state("Нужен пароль терминала")
        wait_for(lambda: not self.js("tSync.classList.contains('checking')"), what="the spinner stopped")
        self.assertEqual(self.text("tSyncText"), "Проверить снова")
        self.assertFalse(self.hidden("tPassCard"))
        # The order of the rules: a refused password wins over a server that is away.
        self.crm.answers["attendance_terminal_state"] = (503, "{}")
        before = len(self.crm.posts("attendance_terminal_state"))
        self.click("tSync")
        wait_for(lambda: len(self.crm.posts("attendance_terminal_state")) > before, what="a cycle against the server away")
        time.sleep(1.0)
        self.assertEqual(self.text("tStateText"), "Нужен пароль терминала")

        self.click("tSavePass")
        self.toast("Введите пароль admin терминала", bad=True)
        self.type_into("tNewPass", "Changed-1")
        self.click("tSavePass")
        self.toast("Пароль сохранён")
        self.assertEqual(self.js("tNewPass.value"), "")
        self.assertTrue(self.hidden("tPassCard"))
        self.assertIn(["пароль терминала обновлён", "Готово"], [r[1:] for r in self.rows()])

    def test_6_state_rules(self):
        self.sync_and_wait("Нет связи с сервером, жду")
        self.crm.answers["attendance_terminal_state"] = (401, "{}")
        self.sync_and_wait("Отключён в Molarix")
        self.crm.answers["attendance_terminal_state"] = (200, json.dumps({"gaps": [], "lastSerial": 0}))
        self.sync_and_wait("Работает")
        self.terminal.stop()
        self.sync_and_wait("Терминал не найден в сети")
        self.assertFalse(self.js("tState.classList.contains('on')"))
        self.assertEqual(self.text("tTabState"), "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
