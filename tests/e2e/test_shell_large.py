"""Large arguments and events in the real program: while the CRM page hands over 64 MiB, the
bridge window's cheap calls every 5 ms keep being answered; the file is saved byte for byte; a
refused caller sends nothing; a page that goes away mid-way runs nothing."""
import hashlib
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Page, ProgramCase, wait_for  # noqa: E402
from test_shell_pages import answer_dialog, windows_named  # noqa: E402
from tray_watcher import TrayWatcher  # noqa: E402

SIZE = 64 << 20
# The file's bytes: a pattern of period 256, made the same way on both sides.
PATTERN = bytes(((i * 31 + 7) & 255) for i in range(256))

MAKE_DATA = """(() => {
  const pattern = new Uint8Array(256).map((_, i) => (i * 31 + 7) & 255);
  let block = '';
  for (let r = 0; r < 3 * 64; r++) block += String.fromCharCode.apply(null, pattern);   // 49152 bytes
  const encoded = btoa(block);
  const whole = Math.floor(%d / block.length), rest = %d - whole * block.length;
  window.bigData = encoded.repeat(whole) + btoa(block.slice(0, rest));
  return window.bigData.length;
})()""" % (SIZE, SIZE)

# Cheap main-thread calls every 5 ms from the bridge window; each wait is kept.
CHEAP_LOOP = """(() => {
  window.probe = {waits: [], stop: false};
  (async () => {
    while (!probe.stop) {
      const t = performance.now();
      await molarix.invoke('test_echo', {value: 1});
      probe.waits.push([(performance.timeOrigin + t) / 1000, performance.now() - t]);
      await new Promise((r) => setTimeout(r, 5));
    }
  })();
  return 1;
})()"""

STOP_LOOP = "(async () => { probe.stop = true; await new Promise((r) => setTimeout(r, 50)); return probe.waits; })()"


def figures(waits: list) -> dict:
    ms = sorted(w for _, w in waits)
    return {"calls": len(ms), "longest": ms[-1] if ms else 0, "median": ms[len(ms) // 2] if ms else 0}


class LargeArguments(ProgramCase):
    OPEN_PAGE = True

    @classmethod
    def extras(cls):
        cls.tray = TrayWatcher()
        return [cls.tray]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tray.click_menu_entry("Bridge")
        target = wait_for(lambda: next((t for t in cls.program.targets()
                                        if t.get("url", "").endswith("/bridge.html")), None), what="the bridge page")
        cls.bridge = Page(target["webSocketDebuggerUrl"])
        wait_for(lambda: cls.bridge.evaluate("typeof window.molarix") == {"ok": "object"}, what="bridge interface")
        cls.closing.append(cls.bridge)
        assert cls.page.evaluate(MAKE_DATA) == {"ok": (SIZE + 2) // 3 * 4}
        # The start's own work (the splash card closing, the main window's first showing) is
        # over before anything is measured.
        wait_for(lambda: cls.page.evaluate("document.visibilityState") == {"ok": "visible"}, what="main shown")
        wait_for(lambda: not any(t.get("url", "").endswith("/splash-macos.html") for t in cls.program.targets()),
                 what="the splash card closed")
        time.sleep(0.5)

    def cheap_calls_during(self, work):
        """Runs `work` beside the cheap calls; gives its result and the calls' waits, each with
        the time it was made."""
        self.bridge.evaluate(CHEAP_LOOP)
        time.sleep(0.3)
        result = work()
        return result, self.bridge.evaluate(STOP_LOOP)["ok"]

    def report(self, phase: str, waits: list) -> dict:
        f = figures(waits)
        print(f"\n  {phase}: {f['calls']} cheap calls, median {f['median']:.1f} ms, longest {f['longest']:.1f} ms",
              file=sys.stderr)
        return f

    def test_b_download_saved_byte_for_byte(self):
        target = os.path.join(self.tmp.name, "scan.bin")

        shown = []

        def save():
            result = {}
            call = threading.Thread(target=lambda: result.update(r=self.page.evaluate(
                "molarix.invoke('save_download', {name: 'scan.bin', data: window.bigData})")))
            call.start()
            wait_for(lambda: windows_named("Сохранить как"), timeout=60, interval=0.02, what="the save dialog")
            shown.append(time.time())
            answer_dialog("Сохранить как", "Return", text=target)
            call.join(60)
            return result.get("r")

        answer, waits = self.cheap_calls_during(save)
        self.assertEqual(answer, {"ok": target})
        # Showing the toolkit's file dialog costs the UI thread a little of its own; a freeze
        # over the argument (seconds) would show here all the same.
        before = self.report("64 MiB handed to save_download, until its dialog shows",
                             [w for w in waits if w[0] < shown[0]])
        self.report("its dialog answered", [w for w in waits if w[0] >= shown[0]])
        self.assertLess(before["longest"], 100)
        with open(target, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(PATTERN * (SIZE // 256)).digest())
        os.remove(target)

    def test_a_argument_handed_over_while_other_calls_go_on(self):
        answer, waits = self.cheap_calls_during(
            lambda: self.page.evaluate("molarix.invoke('test_length', {value: window.bigData})"))
        self.assertEqual(answer, {"ok": (SIZE + 2) // 3 * 4})
        self.assertLess(self.report("64 MiB argument handed over", waits)["longest"], 100)

    def test_b_large_event_in_and_out_again(self):
        # The CRM page emits to its own window: the payload comes in and goes out in pieces,
        # while the bridge window's calls go on.
        self.page.evaluate("molarix.listen('big', (e) => { window.bigLength = e.payload.length; }).then(() => 1)")

        def send():
            self.assertEqual(self.page.evaluate("molarix.emitTo('main', 'big', window.bigData)"), {"ok": None})
            wait_for(lambda: self.page.evaluate("window.bigLength").get("ok"), timeout=60, what="the event")

        _, waits = self.cheap_calls_during(send)
        self.assertEqual(self.page.evaluate("window.bigLength"), {"ok": (SIZE + 2) // 3 * 4})
        self.assertLess(self.report("64 MiB event in and out", waits)["longest"], 100)

    def test_c_refused_caller_sends_nothing(self):
        start = time.monotonic()
        self.bridge.evaluate("(window.bigData = 'A'.repeat(8 << 20), 1)")
        self.assertEqual(self.bridge.evaluate("molarix.invoke('save_download', {name: 'a', data: window.bigData})"),
                         {"err": "Forbidden caller"})
        self.assertLess(time.monotonic() - start, 5)

    def test_z_page_gone_mid_way_runs_nothing(self):
        # Runs last: it reloads the CRM page while its argument is on the way.
        saved_before = self.program.log_text().count("save_download:")
        self.page.evaluate("molarix.invoke('save_download', {name: 'gone.bin', data: window.bigData}), 1")
        time.sleep(0.2)
        self.page.send("Page.reload")
        time.sleep(3)
        self.assertFalse(windows_named("Сохранить как"), "a half-sent argument opened the save dialog")
        self.assertEqual(self.program.log_text().count("save_download:"), saved_before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
