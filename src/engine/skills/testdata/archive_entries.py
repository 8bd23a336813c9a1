# Prints each entry of a ZIP archive as python3's zipfile reads it: name, compression method,
# date and time, and the content's SHA-256, one line each; fails on a bad archive.
import hashlib
import sys
import zipfile

with zipfile.ZipFile(sys.argv[1]) as z:
    if z.testzip() is not None:
        sys.exit("bad entry")
    for info in z.infolist():
        data = z.read(info)
        print(info.filename, info.compress_type, "%d-%d-%d %d:%d:%d" % info.date_time,
              hashlib.sha256(data).hexdigest())
