#!/usr/bin/python3
"""The demo path end to end through the engine binary, as the README walks it: the demo cloud,
the engine on its socket, a sign-in, the sample folder added, accepted and scanned, then
questions whose answers must cite a page (read back with GetPage) that holds the quoted text and
the value asked about. The engine's log of the run must hold no warning or error.

    demo_path_test.py ENGINE DEMO_CLOUD SCHEMA
"""
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
    __file__)))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
from ostrel_client import Engine  # noqa: E402
import demo_prepare  # noqa: E402

NOTE = ("I am the demo model, not a language model: I quote the passages of your documents "
        "that share the most words with your question.")

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"FAILED: {what}", flush=True)
    return ok


def ask(engine, source, question):
    finished, stages = None, []
    for event in engine.stream("ChatService", "SendMessage",
                               {"text": question, "sourceId": source}):
        if "step" in event and event["step"].get("done"):
            stages.append(event["step"].get("stage"))
        if "finished" in event:
            finished = event["finished"]
    return finished, stages


def cited(engine, finished, value, name, passage):
    """The block holding `value` cites a page of `name` whose quote and text hold both."""
    if not check(finished and not finished.get("failed"), f"the answer about {value} failed"):
        return
    blocks = finished.get("blocks", [])
    check(blocks and blocks[0].get("markdown") == NOTE, "the answer opens with the demo note")
    block = next((b for b in blocks if value in b.get("markdown", "")), None)
    if not check(block is not None, f"no block states {value}: {finished.get('answer')!r}"):
        return
    if not check(block.get("citations"), f"the block stating {value} cites nothing"):
        return
    citation = finished["citations"][block["citations"][0]]
    check(citation.get("name") == name, f"{value} is cited from {citation.get('name')}, not {name}")
    check(value in citation.get("quote", ""), f"the quote of {name} does not hold {value}")
    page = engine.call("SourcesService", "GetPage",
                       {"fileId": citation["fileId"], "page": citation["page"]})
    text = page.get("text", "")
    check(passage in text, f"page {citation['page']} of {name} does not hold {passage!r}")
    check(value in text, f"page {citation['page']} of {name} does not hold {value}")
    check(citation.get("quote", "").strip() in text, f"the quote is not on page of {name}")


def main():
    engine_bin, cloud_bin, schema = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as d:
        folder = os.path.join(d, "sample")
        subprocess.run([os.path.join(ROOT, "scripts", "sample-folder"), folder], check=True)
        # The engine's folders are the person's own, as the app makes them.
        os.makedirs(os.path.join(d, "data"), mode=0o700)
        os.makedirs(os.path.join(d, "temp"), mode=0o700)
        cloud = subprocess.Popen([cloud_bin], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 text=True)
        config = ""
        while "api:" not in config:
            line = cloud.stdout.readline()
            if not line:
                sys.exit("the demo cloud did not start")
            config += line
        with open(os.path.join(d, "config.yaml"), "w") as f:
            f.write(config)
        sock = os.path.join(d, "engine.sock")
        log_path = os.path.join(d, "engine.log")
        log = open(log_path, "w")
        engine_proc = subprocess.Popen(
            [engine_bin, "-socket", sock, "-data", os.path.join(d, "data"), "-temp",
             os.path.join(d, "temp"), "-config", os.path.join(d, "config.yaml")],
            stdin=subprocess.PIPE, stderr=log)
        try:
            deadline = time.monotonic() + 60
            while "engine serving" not in open(log_path).read():
                if time.monotonic() > deadline or engine_proc.poll() is not None:
                    sys.exit("the engine did not start:\n" + open(log_path).read())
                time.sleep(0.05)
            engine = Engine(sock, schema)
            demo_prepare.sign_in(engine)
            source = demo_prepare.source_for(engine, folder)
            check(source.get("estimated"), "a new folder waits to be accepted")
            engine.call("SourcesService", "AcceptSource", {"id": source["id"]})
            scanned = demo_prepare.wait_for_scan(engine, source["id"])
            check(scanned.get("fileCount") == 4, f"4 files scanned, not {scanned.get('fileCount')}")
            check(not scanned.get("failedFileCount"), "every sample file is read")
            check(not scanned.get("filesWithoutCard"), "every sample file has its card")

            finished, _ = ask(engine, source["id"], "What is the amount of invoice INV-2026-102?")
            cited(engine, finished, "8,430.50", "invoices-2026.xlsx", "INV-2026-102")

            finished, _ = ask(engine, source["id"],
                              "How many heat pumps did the Turin warehouse ship?")
            cited(engine, finished, "312", "quarterly-report.pdf",
                  "The Turin warehouse shipped 312 heat pumps")

            finished, stages = ask(engine, source["id"],
                                   "What do the invoices of Brightwell Hotels total?")
            check("calculating" in stages, f"the sum is calculated: {stages}")
            check(finished and "come to 2500" in finished.get("answer", ""),
                  f"the Brightwell invoices add up to 2500: {finished and finished.get('answer')!r}")
            cited(engine, finished, "1,250.00", "invoices-2026.xlsx", "INV-2026-103")

            models = engine.call("ChatService", "ListModels", {})
            check(models.get("defaultModelId") == "demo-quotes", f"the demo model is listed: {models}")
        finally:
            engine_proc.stdin.close()
            try:
                engine_proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                engine_proc.kill()
            cloud.stdin.close()
            cloud.wait(timeout=30)
            log.close()
        check(engine_proc.returncode == 0, f"the engine stopped cleanly: {engine_proc.returncode}")
        noisy = [l for l in open(log_path) if "level=WARN" in l or "level=ERROR" in l]
        check(not noisy, "the log holds no warning:\n" + "".join(noisy))
    if failures:
        print(f"{len(failures)} checks failed")
        return 1
    print("the demo path works end to end")
    return 0


if __name__ == "__main__":
    sys.exit(main())
