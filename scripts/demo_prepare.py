#!/usr/bin/python3
"""The demo's own steps once its engine serves: signs in through the demo cloud (this script
plays the browser), adds and accepts the folder as a source unless it is one already, waits for
its scan, then prints what to ask.

    scripts/demo_prepare.py SOCKET SCHEMA FOLDER
"""
import os
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ostrel_client import Engine, EngineError  # noqa: E402

SCAN_LIMIT = 600  # seconds


def sign_in(engine):
    account = engine.call("AccountService", "GetAccount", {}).get("account")
    if account:
        return account
    for event in engine.stream("AccountService", "SignIn", {}):
        if "authorizationUrl" in event:
            # The demo issuer answers the browser's visit with the address to return to.
            with urllib.request.urlopen(event["authorizationUrl"], timeout=30) as r:
                back = r.read().decode().strip()
            with urllib.request.urlopen(back, timeout=30) as r:
                r.read()
        elif "account" in event:
            return event["account"]
    raise EngineError("unknown", "the sign-in ended without an account")


def source_for(engine, folder):
    for s in engine.call("SourcesService", "ListSources", {}).get("sources", []):
        if s.get("path") == folder:
            return s
    return engine.call("SourcesService", "AddSource", {"path": folder})["source"]


def wait_for_scan(engine, source_id):
    deadline = time.monotonic() + SCAN_LIMIT
    shown = None
    while time.monotonic() < deadline:
        for s in engine.call("SourcesService", "ListSources", {}).get("sources", []):
            if s["id"] != source_id:
                continue
            if not s.get("scanning") and s.get("fileCount"):
                return s
            state = (s.get("scanStage", "SCAN_STAGE_FINDING").removeprefix("SCAN_STAGE_").lower(),
                     s.get("scannedFileCount", 0), s.get("foundFileCount", 0))
            if state != shown:
                print(f"  scanning: {state[0]}, {state[1]} of {state[2]} files", flush=True)
                shown = state
        time.sleep(0.5)
    raise EngineError("deadline_exceeded", "the scan did not end in time")


def main():
    socket_path, schema, folder = sys.argv[1:4]
    sample = len(sys.argv) > 4 and sys.argv[4] == "sample"
    engine = Engine(socket_path, schema)
    try:
        account = sign_in(engine)
        print(f"signed in as {account.get('email', account.get('name', 'the demo user'))}")
        source = source_for(engine, folder)
        if source.get("estimated"):
            engine.call("SourcesService", "AcceptSource", {"id": source["id"]})
            print(f"added and accepted {folder}")
        else:
            # An accepted source is scanned again for changes when its index opens.
            print(f"{folder} is a source already")
        source = wait_for_scan(engine, source["id"])
    except (EngineError, OSError) as e:
        sys.exit(f"demo: {e}")
    print(f"scanned: {source.get('fileCount', 0)} files, {source.get('pageCount', 0)} pages "
          f"(source {source['id']})")
    if source.get("failedFileCount"):
        print(f"  {source['failedFileCount']} files could not be read")
    print()
    print("Ask, in another terminal:")
    if sample:
        print('  scripts/ask "How many heat pumps did the Turin warehouse ship?"')
        print('  scripts/ask "What is the amount of invoice INV-2026-102?"')
        print('  scripts/ask "What do the invoices of Brightwell Hotels total?"')
    else:
        print('  scripts/ask "a question whose words stand in your documents"')
    print(f"  (add --source {source['id']} once there are several sources)")


if __name__ == "__main__":
    main()
