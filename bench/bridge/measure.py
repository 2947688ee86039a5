"""Bridge benchmark, run by bench-bridge inside the shell's runtime.

A bundle without the bridge would serve its page's requests from a local HTTP
server; this compares the two in one run, from the same page:

  bridge     await window.korvalin.api.ping()   (JS -> Python -> JS, empty)
  fetch      await fetch(<loopback http.server>) (empty 200, keep-alive)
  evaluate   window.evaluate_js("1") from a Python thread

The page times batches of ten sequential calls with performance.now() (whose
resolution WebKit coarsens) and reports the per-call mean of each batch; the
figures are medians over the batches. Target: bridge <= 0.5 x fetch.
"""

import http.server
import json
import statistics
import sys
import threading
import time

import korvalin_toolkit as tk

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 300
BATCH = 10


class Empty(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive: the peer at its best

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Cache-Control", "no-store")
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Empty)
threading.Thread(target=server.serve_forever, name="http-server", daemon=True).start()
URL = f"http://127.0.0.1:{server.server_address[1]}/ping"

figures = {}
reported = threading.Event()


class Api:
    def ping(self):
        return None

    def report(self, samples):
        figures.update(samples)
        reported.set()


PAGE = """<!doctype html><title>bridge bench</title><script>
async function timeBatches(call, batches, size) {
  const out = [];
  for (let b = 0; b < batches; b++) {
    const start = performance.now();
    for (let i = 0; i < size; i++) await call(b * size + i);
    out.push((performance.now() - start) / size);
  }
  return out;
}
async function bench(url, batches, size) {
  const bridge = () => window.korvalin.api.ping();
  const fetchOnce = (i) => fetch(url + "?" + i, {cache: "no-store"}).then((r) => r.text());
  await timeBatches(bridge, 3, size);   // warm-up: threads, connections, JIT
  await timeBatches(fetchOnce, 3, size);
  const bridgeMs = [], fetchMs = [];
  for (let b = 0; b < batches; b++) {   // interleaved, so both see the same load
    bridgeMs.push(...await timeBatches(bridge, 1, size));
    fetchMs.push(...await timeBatches(fetchOnce, 1, size));
  }
  await window.korvalin.api.report({bridge: bridgeMs, fetch: fetchMs});
}
</script>"""

window = tk.create_window("bridge bench", PAGE, width=320, height=200, js_api=Api())


def measure():
    batches = max(1, ROUNDS // BATCH)
    window.evaluate_js(f"bench({json.dumps(URL)}, {batches}, {BATCH}); 0")
    if not reported.wait(600):
        print("the page never reported", file=sys.stderr)
        window.destroy()
        return 1
    window.evaluate_js("1")
    evaluate = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        window.evaluate_js("1")
        evaluate.append((time.perf_counter() - start) * 1000)
    window.destroy()
    server.shutdown()

    bridge = statistics.median(figures["bridge"])
    fetch = statistics.median(figures["fetch"])
    ratio = bridge / fetch
    print(f"rounds: {batches * BATCH} calls each, in batches of {BATCH}")
    print(f"bridge round trip (median)      {bridge * 1000:8.0f} us")
    print(f"fetch() to http.server (median) {fetch * 1000:8.0f} us")
    print(f"bridge / fetch                  {ratio:8.2f}   (target <= 0.50: {'met' if ratio <= 0.5 else 'MISSED'})")
    print(f"evaluate_js round trip (median) {statistics.median(evaluate) * 1000:8.0f} us")
    return 0 if ratio <= 0.5 else 1
