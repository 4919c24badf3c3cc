"""The live view in a real headless browser (Debian's chromium through its WebDriver): the quillon
program detects on a stream that the ffmpeg program serves on loopback, and the page it serves loads,
its picture changes over time, and its detections table lists the objects of the frame it names.

Run by ctest with QUILLON_BUILD and QUILLON_SOURCE set.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.request

SOURCE = os.environ["QUILLON_SOURCE"]
BUILD = os.environ["QUILLON_BUILD"]
SHAPES = os.path.join(SOURCE, "examples", "shapes")
NAMES = {"circle", "square", "triangle"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


class LiveViewInBrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        # The browser's driver is reached by the name localhost; a machine without it (a minimal root with
        # no /etc/hosts) cannot run the browser, which the test says, except where it is required (CI).
        try:
            socket.gethostbyname("localhost")
        except OSError:
            why = "the name localhost does not resolve here (no /etc/hosts), and the browser's driver needs it"
            if os.environ.get("QUILLON_REQUIRE_TEST_RUNTIMES"):
                raise AssertionError(why)
            raise unittest.SkipTest(why)
        cls.tmp = tempfile.mkdtemp(prefix="quillon_live_view_")
        clip = os.path.join(cls.tmp, "clip")
        subprocess.run([os.path.join(BUILD, "shapes_gen"), "--clip", clip, "120", "192"], check=True,
                       stdout=subprocess.DEVNULL)
        with open(os.path.join(clip, "shapes.names"), "w") as f:
            f.write("circle\nsquare\ntriangle\n")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-framerate", "25", "-i",
                        os.path.join(clip, "frame_%05d.png"), "-c:v", "libx264", "-pix_fmt", "yuv420p", "-f", "mpegts",
                        os.path.join(clip, "clip.ts")], check=True)
        stream_port, cls.view_port = free_port(), free_port()
        # The clip over and over, at its own rate, to the first client.
        cls.server = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-i",
                                       os.path.join(clip, "clip.ts"), "-c", "copy", "-f", "mpegts",
                                       f"tcp://127.0.0.1:{stream_port}?listen=1"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        cls.log = open(os.path.join(cls.tmp, "quillon.txt"), "w+")
        cls.quillon = subprocess.Popen([os.path.join(BUILD, "quillon"), "detect", os.path.join(SHAPES, "shapes.cfg"),
                                        os.path.join(SHAPES, "shapes.weights"), f"tcp://127.0.0.1:{stream_port}",
                                        "-names", os.path.join(clip, "shapes.names"), "-view_port", str(cls.view_port),
                                        "-timeout", "20", "-serve_seconds", "0", "-quiet"],
                                       stdout=subprocess.DEVNULL, stderr=cls.log)
        cls.url = f"http://127.0.0.1:{cls.view_port}/"

        def detections():
            try:
                with urllib.request.urlopen(cls.url + "detections", timeout=2) as r:
                    d = json.load(r)
                    return d if d["frame_id"] >= 0 else None
            except OSError:
                return None

        wait_for(detections, 60, "the first detections of the stream")
        options = webdriver.ChromeOptions()
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                         "--window-size=800,700"):
            options.add_argument(argument)
        options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        cls.driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                                      options=options)
        cls.driver.set_page_load_timeout(30)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.quillon.send_signal(signal.SIGINT)
        try:
            cls.status = cls.quillon.wait(30)
        finally:
            cls.server.terminate()
            cls.server.wait(30)
            cls.log.close()
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_page_picture_and_detections(self):
        d = self.driver
        d.get(self.url)
        self.assertEqual(d.title, "Quillon live view")
        picture = d.find_element("id", "frame")
        # The stream's frames are the clip's size once the first one has arrived.
        wait_for(lambda: d.execute_script("return arguments[0].naturalWidth", picture) == 192, 30,
                 "the first frame in the page")

        shots = [picture.screenshot_as_png]
        wait_for(lambda: shots.append(picture.screenshot_as_png) or shots[-1] != shots[0], 15,
                 "the picture to change")

        # The table and the detections the page last fetched, read at one moment of the page.
        read = ("const d = window.lastDetections; if (!d) return null;"
                "const rows = [...document.querySelectorAll('#detections tbody tr')].map("
                "  r => [...r.children].map(c => c.textContent));"
                "return {frame: document.getElementById('frame-id').textContent, d: d, rows: rows};")
        first = wait_for(lambda: (lambda s: s if s and s["rows"] else None)(d.execute_script(read)), 15,
                         "a filled detections table")
        self.assertEqual(first["frame"], str(first["d"]["frame_id"]))
        objects = first["d"]["objects"]
        self.assertEqual(len(first["rows"]), len(objects))
        self.assertGreaterEqual(len(objects), 2)
        for row, o in zip(first["rows"], objects):
            self.assertEqual(row[0], str(o["track_id"]))
            self.assertEqual(row[1], o["name"])
            self.assertIn(row[1], NAMES)
            r = o["relative_coordinates"]
            self.assertEqual(int(row[5]), round(r["width"] * first["d"]["width"]))
        # The page follows the frames and shows their rate.
        later = wait_for(lambda: (lambda s: s if s and s["d"]["frame_id"] != first["d"]["frame_id"] else None)(
            d.execute_script(read)), 15, "newer detections in the page")
        self.assertGreater(float(d.find_element("id", "fps").text), 0)
        self.assertNotEqual(later["frame"], first["frame"])


if __name__ == "__main__":
    unittest.main()
