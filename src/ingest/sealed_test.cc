/*
 * Tests sealing and opening against an in-memory store and against a Python peer that implements
 * the object format independently. The peer gets all its tasks as lines on standard input and
 * answers in the same order, so the first test has to read its output in exactly the order it
 * queued the tasks. The other tests pin part sizes and counts, the randomness of a sealing, the
 * error for each kind of damaged object, the treatment of bad hashes, and the cap on decompressed
 * size together with the memory used. Large inputs come from seeded generators, so runs are
 * repeatable.
 */
#include "ingest/sealed.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <map>
#include <random>
#include <sstream>

#include "base/crypto.h"
#include "ingest/card.h"
#include "ingest/embed.h"
#include "ingest/keys.h"
#include "ingest/python_test.h"
#include "ingest/records.h"
#include "rpc/protocol.h"

namespace ostrel::ingest {
namespace {

constexpr char kOrg[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A store of parts in memory.
struct Store {
  std::map<std::string, std::string> parts;
  std::vector<std::string> asked;
  void Put(const std::vector<Part>& ps) {
    // Replaces data already stored under the same ID, as happens to part 0 when an object is
    // sealed again.
    for (const Part& p : ps) parts[p.id] = p.data;
  }
  Getter Get() {
    // The getter holds a pointer to this store, so the store must outlive it.
    return [this](std::string_view id) {
      asked.emplace_back(id);
      auto it = parts.find(std::string(id));
      // An absent part is a default Got: not found and without an error, which OpenPayload tells
      // apart from a failing store.
      return it == parts.end() ? Got{} : Got{.data = it->second, .found = true};
    };
  }
};

// The title carries <, > and &, which Seal escapes in its JSON, so comparing a card that was read
// back also covers the escaping.
Card SmallCard() {
  return Card{.type = "invoice",
              .title = "Fattura <12> & co",
              .parties = {{.name = "Rossi", .kind = "organization", .role = "supplier", .page = 0}},
              .total = Amount{.label = "Totale", .value = 122.5, .currency = "EUR", .page = 0},
              .summary = "Una fattura."};
}

// The same seed gives the same bytes on every run, and bytes this random hardly compress, so
// callers can choose the size of the gzip.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Text of 64 letters at random, whose gzip needs two parts.
std::string TwoPartsOfText(uint32_t seed) {
  // 6,600,000 bytes become 8,800,000 Base64 letters of 6 random bits each. Gzip can win back
  // little more than the Base64 overhead, so the stream stays near 6.6 million bytes: above one
  // part of 6,291,456 and far below two.
  return rpc::Base64Encode(RandomBytes(6'600'000, seed), false);
}

// python3-cryptography and python3's gzip and json, written from the object format: each line
// of input is one task, each answer one line.
constexpr char kPeerScript[] = R"py(
import base64, gzip, hashlib, json, os, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

LABEL = sys.stdin.readline().rstrip('\n').encode()
PART = 6 << 20

def object_id(a):
    return hashlib.sha256(LABEL + b'\0' + a['org'].encode() + b'\0' + a['pipeline'].encode() + b'\0' + a['hash'].encode()).hexdigest()

def key(a):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=a['org'].encode(), info=LABEL).derive(bytes.fromhex(a['hash']))

def part_id(oid, set_id, i):
    return hashlib.sha256(oid.encode() + b'\0' + set_id.hex().encode() + b'\0' + str(i).encode()).hexdigest()

def open_(a, parts):
    store = {pid: bytes.fromhex(h) for pid, h in parts}
    aes = AESGCM(key(a))
    oid = object_id(a)
    def read(pid):
        data = store[pid]
        plain = aes.decrypt(data[:12], data[12:], pid.encode())
        return plain[:16], plain[16], plain[17:]
    set_id, count, piece = read(oid)
    pieces = [piece]
    for i in range(1, count):
        s, _, p = read(part_id(oid, set_id, i))
        assert s == set_id
        pieces.append(p)
    assert len(parts) == count
    return json.loads(gzip.decompress(b''.join(pieces)))

def seal(a, value):
    payload = gzip.compress((json.dumps(value) + '\n').encode())
    pieces = [payload[i:i + PART] for i in range(0, len(payload), PART)] or [b'']
    aes = AESGCM(key(a))
    set_id = os.urandom(16)
    oid = object_id(a)
    out = []
    for i, p in enumerate(pieces):
        pid = oid if i == 0 else part_id(oid, set_id, i)
        nonce = os.urandom(12)
        out.append([pid, (nonce + aes.encrypt(nonce, set_id + bytes([len(pieces)]) + p, pid.encode())).hex()])
    return out

for line in sys.stdin:
    task = json.loads(line)
    op = task['op']
    if op == 'open':
        print(json.dumps(open_(task, task['parts']), sort_keys=True, separators=(',', ':')))
    elif op == 'open_figure':
        value = open_(task, task['parts'])
        print(hashlib.sha256(base64.b64decode(value['figures'][0]['jpeg'])).hexdigest(), len(task['parts']))
    elif op == 'seal':
        print(json.dumps(seal(task, task['value'])))
    elif op == 'seal_figure':
        jpeg = hashlib.shake_256(b'figure').digest(task['size'])
        value = {'markdown': 'm', 'figures': [{'id': 'f1', 'jpeg': base64.b64encode(jpeg).decode()}], 'extra': 1}
        print(json.dumps(seal(task, value)))
        print(hashlib.sha256(jpeg).hexdigest())
)py";

// The fields are pasted in without JSON escaping, so they must not hold quotes or backslashes.
// `more` is either empty or further members that start with a comma, and the closing newline ends
// the task for the peer's line loop.
std::string Task(std::string_view op, const Address& a, const std::string& more) {
  return R"({"op":")" + std::string(op) + R"(","org":")" + a.organization_id + R"(","pipeline":")" +
         a.pipeline + R"(","hash":")" + a.hash + "\"" + more + "}\n";
}

// Gives the parts as pairs of ID and hex data, since JSON text can't carry raw bytes; the peer
// turns the pairs into a dictionary keyed by ID.
std::string PartsJson(const std::vector<Part>& parts) {
  std::string out = R"(,"parts":[)";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ",";
    out += "[\"" + parts[i].id + "\",\"" + base::HexEncode(parts[i].data) + "\"]";
  }
  return out + "]";
}

// The reverse of PartsJson for the peer's seal answers: a bare list of pairs, without the member
// name.
std::vector<Part> PartsFrom(const std::string& json_list) {
  std::vector<std::vector<std::string>> raw;
  // The message is cut to 200 characters because the answer for a sealed figure runs to millions
  // of hex digits.
  EXPECT_TRUE(json::Decode(json_list, &raw)) << json_list.substr(0, 200);
  std::vector<Part> parts;
  for (auto& r : raw) parts.push_back({r.at(0), base::HexDecode(r.at(1)).value()});
  return parts;
}

// Checks both directions against the peer. Seven answer lines come back for six tasks, because
// seal_figure prints two: the parts, then the digest of its image.
TEST(Sealed, PythonOpensWhatSealMadeAndSealsWhatOpenReads) {
  Address card_at = CardAddress(kOrg, Hash("card file"));
  Address upper_at = card_at;
  // Both sides decode the hash for the key but use its text for the object ID. The upper-case
  // address therefore names another object while its key stays the same, and the peer has to find
  // and decrypt that object too.
  for (char& c : upper_at.hash) c = static_cast<char>(std::toupper(c));
  Address vec_at = VectorsAddress(kOrg, Hash("vector file"));
  Address fig_at = PageAddress(kOrg, Hash("rendered page"));

  auto card_parts = Seal(card_at, SmallCard()).value();
  auto upper_parts = Seal(upper_at, SmallCard()).value();
  std::vector<float> v(1024, 0.25f);
  Vectors vectors{.page_count = 1,
                  .pages = {{.number = 0, .text_hash = Hash("t"), .chunks = {{EncodeVector(v)}}}}};
  auto vec_parts = Seal(vec_at, vectors).value();
  std::string jpeg = RandomBytes(6'600'000, 5);  // its base64 compresses to more than one part
  Page page{.markdown = "m", .figures = {{.id = "f1", .jpeg = {jpeg}}}};
  auto fig_parts = Seal(fig_at, page).value();
  // With a single part the peer would never derive a later part's ID or compare set IDs, so the
  // test insists on two.
  ASSERT_EQ(fig_parts.size(), 2u);

  // The script reads the label from the first line, before its task loop, so the label must come
  // ahead of the tasks.
  std::string input = std::string(kFormatLabel) + "\n";
  input += Task("open", card_at, PartsJson(card_parts));
  input += Task("open", upper_at, PartsJson(upper_parts));
  input += Task("open", vec_at, PartsJson(vec_parts));
  // The peer answers this one with the image's digest and the number of parts, which spares
  // sending millions of bytes back.
  input += Task("open_figure", fig_at, PartsJson(fig_parts));
  input += Task("seal", card_at, R"(,"value":)" + json::Marshal(SmallCard()).value());
  input += Task("seal_figure", fig_at, R"(,"size":6600000)");
  std::istringstream out(testing::RunPython(kPeerScript, input));
  std::string line;

  // The cloud's side reads what Seal made.
  std::string canonical_card =
      R"({"parties":[{"kind":"organization","name":"Rossi","page_index":0,"role":"supplier"}],)"
      R"("summary":"Una fattura.","title":"Fattura <12> & co",)"
      R"("total":{"currency":"EUR","label":"Totale","page_index":0,"value":122.5},"type":"invoice"})";
  // The peer prints its JSON with sorted keys and no spaces, so the expected text is in
  // alphabetical order whatever order Seal wrote the members in.
  ASSERT_TRUE(std::getline(out, line));
  EXPECT_EQ(line, canonical_card);
  ASSERT_TRUE(std::getline(out, line));
  EXPECT_EQ(line, canonical_card);  // the key of an upper-case hash is the same key
  ASSERT_TRUE(std::getline(out, line));
  std::string b64 = rpc::Base64Encode(EncodeVector(v), true);
  EXPECT_EQ(line, R"({"page_count":1,"pages":[{"chunks":[")" + b64 +
                      R"("],"number":0,"text_hash":")" + Hash("t") + R"("}]})");
  ASSERT_TRUE(std::getline(out, line));
  // The peer also asserts that the count byte it decrypted equals the number of parts it was sent,
  // so the 2 confirms both.
  EXPECT_EQ(line, base::Sha256Hex(jpeg) + " 2");

  // Open reads what the cloud's side sealed.
  ASSERT_TRUE(std::getline(out, line));
  Store s1;
  s1.Put(PartsFrom(line));
  Card card;
  Opened o = Open(card_at, s1.Get(), &card);
  ASSERT_FALSE(o.error) << o.error->Message();
  EXPECT_TRUE(o.found);
  EXPECT_EQ(o.part_ids, std::vector<std::string>{card_at.ID()});
  EXPECT_EQ(card, SmallCard());

  ASSERT_TRUE(std::getline(out, line));
  // The parts must be taken out of `line` before the next read replaces it with the image's
  // digest, which the last check of this test uses.
  auto py_fig = PartsFrom(line);
  ASSERT_EQ(py_fig.size(), 2u);
  ASSERT_TRUE(std::getline(out, line));
  Store s2;
  s2.Put(py_fig);
  Page opened;
  // The peer's record has an additional member, `extra`, so this also shows that Open passes over
  // unknown keys.
  o = Open(fig_at, s2.Get(), &opened);
  ASSERT_FALSE(o.error) << o.error->Message();
  // Part 0 has to come first in the list, followed by the others in the order of their index.
  EXPECT_EQ(o.part_ids, (std::vector<std::string>{py_fig[0].id, py_fig[1].id}));
  ASSERT_EQ(opened.figures.size(), 1u);
  EXPECT_EQ(base::Sha256Hex(opened.figures[0].jpeg.data), line);
}

// Compresses the same payload separately to learn n, then checks that the sealed part adds exactly
// the fixed overhead.
TEST(Sealed, OnePartAndItsSize) {
  Address at = CardAddress(kOrg, Hash("x"));
  auto parts = Seal(at, SmallCard()).value();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].id, at.ID());
  // Seal adds this newline before compressing; without it n would belong to a different payload.
  std::string payload = json::Marshal(SmallCard()).value() + "\n";
  // 12 + 17 + n + 16 for n compressed bytes.
  z_stream z{};
  // The level, window, memory and strategy must match those of Gzip in sealed.cc, or the
  // compressed lengths could differ.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string gz(1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(payload.data());
  z.avail_in = payload.size();
  z.next_out = reinterpret_cast<Bytef*>(gz.data());
  z.avail_out = gz.size();
  deflate(&z, Z_FINISH);
  size_t n = z.total_out;
  deflateEnd(&z);
  // 12 is the nonce, 17 the set ID plus the count byte, and the last 16 the GCM tag.
  EXPECT_EQ(parts[0].data.size(), 12 + 17 + n + 16);
}

// SealCompressed doesn't look at whether its input is gzip, so plain letters give compressed sizes
// that are exact to the byte.
TEST(Sealed, PartCounts) {
  Address at = CardAddress(kOrg, Hash("x"));
  struct Case {
    size_t bytes;
    size_t parts;
  };
  for (Case c : {Case{kPartBytes, 1}, Case{kPartBytes + 1, 2}}) {
    auto parts = SealCompressed(at, std::string(c.bytes, 'z'));
    ASSERT_TRUE(parts) << c.bytes;
    EXPECT_EQ(parts->size(), c.parts);
    // The last part holds what the full ones leave over. For kPartBytes + 1 bytes in 2 parts that
    // is 1 byte, so its data is 12 + 17 + 1 + 16 = 46 bytes long.
    EXPECT_EQ(parts->back().data.size(), 12 + 17 + (c.bytes - (c.parts - 1) * kPartBytes) + 16);
  }
  // One byte past 64 full parts rounds up to 65, which is refused before anything is encrypted.
  auto over = SealCompressed(at, std::string(kMaxParts * kPartBytes + 1, 'z'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "the object needs 65 parts, more than 64");
}

// The ID of part 0 depends on the address alone and stays the same, while the fresh set ID and
// nonces change its data and the IDs of the later parts. Each sealing must still open by itself.
TEST(Sealed, SealedTwiceDiffers) {
  Address at = DocumentAddress(kOrg, Hash("doc"));
  Document doc{.pages = {{.markdown = TwoPartsOfText(1), .source = "file"}}};
  auto a = Seal(at, doc).value(), b = Seal(at, doc).value();
  ASSERT_GE(a.size(), 2u);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(a[0].id, b[0].id);
  EXPECT_NE(a[0].data, b[0].data);
  EXPECT_NE(a[1].id, b[1].id);
  for (const auto& parts : {a, b}) {
    Store s;
    s.Put(parts);
    Document back;
    Opened o = Open(at, s.Get(), &back);
    ASSERT_FALSE(o.error);
    EXPECT_EQ(back, doc);
    EXPECT_EQ(o.part_ids.size(), parts.size());
  }
}

// Damages a fresh copy of a good two-part object in one way per case; each must end in
// kErrNotOpened with found still set, because part 0 was in the store.
TEST(Sealed, OpenFailures) {
  Address at = DocumentAddress(kOrg, Hash("doc"));
  Document doc{.pages = {{.markdown = TwoPartsOfText(2), .source = "file"}}};
  auto parts = Seal(at, doc).value();
  // Same address and key as `parts` but another set ID, so its part 1 was sealed for a different
  // part ID.
  auto other = Seal(at, doc).value();
  ASSERT_EQ(parts.size(), 2u);
  auto foreign = Seal(DocumentAddress("another-org", Hash("doc")), doc).value();

  struct Case {
    std::string name;
    std::function<void(Store&)> change;
    bool found;
  };
  // Swapped parts fail because each is bound to its own ID, and the foreign part because its key
  // comes from another organization. Eleven bytes are one short of a nonce. Byte 40 lies past the
  // 12-byte nonce and the 17 bytes of set ID and count, so the flipped bit is in the encrypted
  // piece, which the GCM tag covers.
  const Case cases[] = {
      {"swapped", [&](Store& s) { std::swap(s.parts[parts[0].id], s.parts[parts[1].id]); }, true},
      {"foreign part 0", [&](Store& s) { s.parts[parts[0].id] = foreign[0].data; }, true},
      {"part 1 of another sealing", [&](Store& s) { s.parts[parts[1].id] = other[1].data; }, true},
      {"truncated", [&](Store& s) { s.parts[parts[1].id].pop_back(); }, true},
      {"shorter than a nonce", [&](Store& s) { s.parts[parts[0].id].resize(11); }, true},
      {"missing part 1", [&](Store& s) { s.parts.erase(parts[1].id); }, true},
      {"flipped bit", [&](Store& s) { s.parts[parts[0].id][40] ^= 1; }, true},
  };
  for (const Case& c : cases) {
    Store s;
    s.Put(parts);
    c.change(s);
    Document back;
    Opened o = Open(at, s.Get(), &back);
    ASSERT_TRUE(o.error) << c.name;
    EXPECT_TRUE(o.error->Is(kErrNotOpened)) << c.name;
    EXPECT_EQ(o.error->Message(), "ingest object does not open");
    EXPECT_EQ(o.found, c.found) << c.name;
  }

  // Another organization or hash looks under another object ID: not found, no error.
  Store s;
  s.Put(parts);
  Document back;
  for (const Address& elsewhere :
       {DocumentAddress("another-org", Hash("doc")), DocumentAddress(kOrg, Hash("other"))}) {
    Opened o = Open(elsewhere, s.Get(), &back);
    EXPECT_FALSE(o.error);
    EXPECT_FALSE(o.found);
    EXPECT_TRUE(o.part_ids.empty());
  }

  // The getter's error comes back as it is, with its found flag.
  Getter failing = [](std::string_view) {
    // An error together with found = true shows that OpenPayload hands on both, rather than
    // clearing the flag when it gives up.
    return Got{.found = true, .error = base::Error("store down")};
  };
  Opened o = Open(at, failing, &back);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->Message(), "store down");
  EXPECT_TRUE(o.found);
}

TEST(Sealed, BadHashes) {
  // Dropping one digit leaves 63, an odd number that can't make up 32 whole bytes.
  std::string h63 = Hash("x").substr(1);
  auto sealed = Seal(CardAddress(kOrg, h63), SmallCard());
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().Message(), "hash is not a hex SHA-256: \"" + h63 + "\"");
  auto odd = Seal(CardAddress(kOrg, "zz\n"), SmallCard());
  ASSERT_FALSE(odd);
  // The hash is quoted in the message, so its line break appears as \n and the message stays on
  // one line.
  EXPECT_EQ(odd.error().Message(), "hash is not a hex SHA-256: \"zz\\n\"");
  Card back;
  // The key is derived before the getter is called, so the error comes with found still false. The
  // temporary store lives until the end of this statement, long enough for its getter.
  Opened o = Open(CardAddress(kOrg, h63), Store().Get(), &back);
  ASSERT_TRUE(o.error);
  EXPECT_FALSE(o.found);
  // Upper-case digits decode to the same key but name another object.
  std::string lower = Hash("x"), upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_NE(CardAddress(kOrg, lower).ID(), CardAddress(kOrg, upper).ID());
}

// A gzip stream of a JSON text of n bytes: a string of repeated letters.
std::string GzipOfLongJson(size_t n) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The text is fed from one reused chunk of 1 MiB, so the whole of it is never in memory. That
  // matters to OpenStopsPastTheCap: a gigabyte held here would raise the peak it measures from and
  // hide what Open uses.
  std::string out, chunk(1 << 20, 'a');
  std::string buf(1 << 16, '\0');
  auto feed = [&](std::string_view in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = in.size();
    // A completely filled buffer may mean that deflate has more to give, so it is called again
    // until some room is left over.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = buf.size();
      deflate(&z, flush);
      out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  feed("{\"markdown\":\"", Z_NO_FLUSH);
  // The 15 bytes are the 13 of the opening {"markdown":" and the 2 that close the string and the
  // object. n must be at least 15, or the unsigned subtraction wraps around.
  for (size_t left = n - 15; left > 0;) {
    size_t k = std::min(left, chunk.size());
    feed(std::string_view(chunk).substr(0, k), Z_NO_FLUSH);
    left -= k;
  }
  feed("\"}", Z_FINISH);
  deflateEnd(&z);
  return out;
}

long PeakRssKB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // This is the highest resident size the process has reached, in kilobytes on Linux. It never
  // falls, so a difference between two readings shows growth past the earlier peak and nothing
  // else.
  return u.ru_maxrss;
}

TEST(Sealed, OpenStopsPastTheCap) {
  // A JSON text of 1 GiB (a megabyte of gzip): Open stops at 256 MiB, and so does its memory.
  Address at = PageAddress(kOrg, Hash("page"));
  Store s;
  s.Put(SealCompressed(at, GzipOfLongJson(size_t{1} << 30)).value());
  // Read after the object is built and sealed, so that the memory for those steps isn't counted
  // against Open.
  long before = PeakRssKB();
  Page page;
  Opened o = Open(at, s.Get(), &page);
  long grown_mb = (PeakRssKB() - before) / 1024;
  EXPECT_TRUE(o.found);
  ASSERT_TRUE(o.error);
  EXPECT_TRUE(o.error->Is(kErrNotOpened));
  // Open returns on the error before it decodes any JSON, so the page is left as it was.
  EXPECT_TRUE(page.markdown.empty());
  // Twice the cap, 512 MB, leaves room for the payload string to hold its old and new buffers
  // while it grows, yet stays well below the 1024 MB of the full text.
  EXPECT_LT(grown_mb, 2 * static_cast<long>(kMaxOpened >> 20)) << grown_mb << " MB";
}

}  // namespace
}  // namespace ostrel::ingest
