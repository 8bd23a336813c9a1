"""Run times of daily, weekly and monthly rules around every change of a few zones, 2000-2045.

The changes come from `zdump -v`, the expected instants from python3's zoneinfo; the driver
(argv[1]) answers each query with the rule's next and last run time. A wall time that a change
skips or repeats resolves as the engine resolves it: a skipped time moves by the change's length,
later when the wall time read as UTC is at or after the change, else earlier; of a repeated
time, the later occurrence then, else the earlier one. For zones east of UTC that is later and
later, for zones west of it earlier and earlier (Apia's lost day of 2011 has one side of each).
"""

import datetime as dt
import re
import subprocess
import sys
import zoneinfo

ZONES = ["Europe/Rome", "America/New_York", "Europe/Dublin", "Australia/Lord_Howe",
         "America/Santiago", "Pacific/Apia"]
UTC = dt.timezone.utc
LINE = re.compile(r"^\S+\s+\w+ (\w+ +\d+ \d+:\d+:\d+ \d+) UT = .* gmtoff=(-?\d+)$")
HOUR = dt.timedelta(hours=1)


def changes(zone):
    """(instant of the change as naive UTC, offset before, offset after) from zdump."""
    out = subprocess.run(["zdump", "-v", "-c", "2000,2046", zone], check=True,
                         capture_output=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        m = LINE.match(line)
        if m:
            at = dt.datetime.strptime(m.group(1), "%b %d %H:%M:%S %Y")
            rows.append((at, int(m.group(2))))
    assert len(rows) % 2 == 0, zone
    return [(rows[i + 1][0], rows[i][1], rows[i + 1][1]) for i in range(0, len(rows), 2)]


def ms(t):
    return int(t.timestamp() * 1000)


def resolve(zone, wall, change_at):
    """The instant of a wall time by zoneinfo, choosing the fold as stated above."""
    z = zoneinfo.ZoneInfo(zone)
    first, second = wall.replace(tzinfo=z, fold=0), wall.replace(tzinfo=z, fold=1)
    if first.utcoffset() == second.utcoffset():
        return first
    skipped = first.astimezone(UTC).astimezone(z).replace(tzinfo=None) != wall
    after = wall >= change_at
    fold = (0 if after else 1) if skipped else (1 if after else 0)
    return wall.replace(tzinfo=z, fold=fold)


def rules(wall):
    sunday_first = (wall.weekday() + 1) % 7
    yield "daily", 0, 0
    yield "weekly", sunday_first, 0
    if wall.day <= 28:
        yield "monthly", 0, wall.day


def main():
    driver = sys.argv[1]
    queries, expected = [], []
    count_changes = 0
    last_year = {}
    for zone in ZONES:
        for at, before, after in changes(zone):
            if not 2000 <= at.year <= 2045:
                continue
            count_changes += 1
            last_year[zone] = at.year
            low = at + dt.timedelta(seconds=min(before, after)) - 1.5 * HOUR
            high = at + dt.timedelta(seconds=max(before, after)) + 1.5 * HOUR
            wall = low.replace(minute=low.minute - low.minute % 15, second=0)
            while wall <= high:
                run = resolve(zone, wall, at)
                e = ms(run)
                for freq, weekday, day in rules(wall):
                    head = f"{zone} {freq} {weekday} {day} {wall.hour} {wall.minute}"
                    # Next from just before and from six hours before is this run time.
                    for probe in (e - 1, e - 6 * 3600 * 1000):
                        queries.append(f"{head} {probe}")
                        expected.append((zone, wall, freq, probe, "next", e))
                    # Last at it and six hours after is this run time.
                    for probe in (e, e + 6 * 3600 * 1000):
                        queries.append(f"{head} {probe}")
                        expected.append((zone, wall, freq, probe, "last", e))
                    # Next from the run time itself is a later one.
                    queries.append(f"{head} {e}")
                    expected.append((zone, wall, freq, e, "later", e))
                wall += dt.timedelta(minutes=15)
    out = subprocess.run([driver], input="\n".join(queries) + "\n", check=True,
                         capture_output=True, text=True).stdout.split("\n")
    failures = 0
    for (zone, wall, freq, probe, kind, e), line in zip(expected, out):
        nxt, last = (int(x) for x in line.split())
        got = {"next": nxt, "last": last, "later": nxt}[kind]
        ok = got > e if kind == "later" else got == e
        if not ok:
            failures += 1
            if failures <= 20:
                print(f"{zone} {freq} at {wall}: {kind} from {probe} gave {got}, want {e}")
    if len(out) < len(expected):
        print("driver answered", len(out), "of", len(expected))
        failures += 1
    print(f"{len(expected)} queries around {count_changes} changes, {failures} wrong")
    # The changes past the last year that the zone files list are checked too.
    if last_year.get("Europe/Rome") != 2045:
        print("zdump gave no change of Europe/Rome in 2045")
        failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
