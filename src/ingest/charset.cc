/*
 * Turns bytes in a labelled character set into UTF-8. A label is trimmed, lowercased and looked up
 * to give an encoding name, and that name picks the path: plain UTF-8 repair, a built-in table, a
 * 128-entry table for the upper half of a single-byte set, or a whole-text ICU conversion for
 * multi-byte sets. Single-byte tables are built on first use and shared between threads under a
 * mutex. DecodeCharset sits on top and falls back to DecodeText when the label or its converter
 * gives nothing.
 */
#include "ingest/charset.h"

#include <unicode/ucnv.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>

#include "base/utf8.h"
#include "ingest/decode_text.h"

namespace ostrel::ingest {
namespace {

// Label to encoding, as the Encoding Standard lists them.
const std::map<std::string, std::string_view, std::less<>>& Labels() {
  // Built once on first use, which C++ makes thread-safe, and never freed, so lookups stay valid
  // even while the program shuts down.
  static const auto* labels = [] {
    auto* m = new std::map<std::string, std::string_view, std::less<>>;
    auto add = [&](std::string_view name, std::initializer_list<const char*> ls) {
      // Keys must be written in lower case, since EncodingOfLabel lowercases its input before the
      // lookup. The mapped names are views of string literals, which is why they can be handed to
      // callers without a copy.
      for (const char* l : ls) (*m)[l] = name;
    };
    add("UTF-8", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8",
                  "x-unicode20utf8"});
    add("IBM866", {"866", "cp866", "csibm866", "ibm866"});
    add("ISO-8859-2", {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592",
                       "iso_8859-2", "iso_8859-2:1987", "l2", "latin2"});
    add("ISO-8859-3", {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593",
                       "iso_8859-3", "iso_8859-3:1988", "l3", "latin3"});
    add("ISO-8859-4", {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594",
                       "iso_8859-4", "iso_8859-4:1988", "l4", "latin4"});
    add("ISO-8859-5", {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5",
                       "iso88595", "iso_8859-5", "iso_8859-5:1988"});
    add("ISO-8859-6", {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic",
                       "ecma-114", "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127",
                       "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"});
    add("ISO-8859-7",
        {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
         "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"});
    add("ISO-8859-8",
        {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
         "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"});
    // Kept apart from ISO-8859-8 as a name of its own, though IcuName sends both to the same
    // converter.
    add("ISO-8859-8-I", {"csiso88598i", "iso-8859-8-i", "logical"});
    add("ISO-8859-10",
        {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"});
    add("ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"});
    add("ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"});
    add("ISO-8859-15",
        {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"});
    add("ISO-8859-16", {"iso-8859-16"});
    add("KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"});
    add("KOI8-U", {"koi8-ru", "koi8-u"});
    add("macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"});
    add("windows-874",
        {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"});
    add("windows-1250", {"cp1250", "windows-1250", "x-cp1250"});
    add("windows-1251", {"cp1251", "windows-1251", "x-cp1251"});
    // Labels for ASCII and Latin-1 land here too, so text labelled "iso-8859-1" has its bytes 80
    // to 9F read through the table in Windows1252 and not as control characters.
    add("windows-1252",
        {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
         "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
         "us-ascii", "windows-1252", "x-cp1252"});
    add("windows-1253", {"cp1253", "windows-1253", "x-cp1253"});
    add("windows-1254",
        {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
         "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"});
    add("windows-1255", {"cp1255", "windows-1255", "x-cp1255"});
    add("windows-1256", {"cp1256", "windows-1256", "x-cp1256"});
    add("windows-1257", {"cp1257", "windows-1257", "x-cp1257"});
    add("windows-1258", {"cp1258", "windows-1258", "x-cp1258"});
    add("x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"});
    add("GBK", {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk",
                "iso-ir-58", "x-gbk"});
    add("gb18030", {"gb18030"});
    add("Big5", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"});
    add("EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"});
    add("ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"});
    add("Shift_JIS", {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis",
                      "windows-31j", "x-sjis"});
    add("EUC-KR", {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
                   "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"});
    // These labels are known, so EncodingOfLabel answers for them, but CharsetDecode refuses to
    // decode the result.
    add("replacement", {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext",
                        "iso-2022-kr", "replacement"});
    add("UTF-16BE", {"unicodefffe", "utf-16be"});
    // A bare "utf-16" means little-endian, whatever byte order the text itself may announce.
    add("UTF-16LE",
        {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"});
    add("x-user-defined", {"x-user-defined"});
    return m;
  }();
  return *labels;
}

// The ICU converter of each encoding the standard names.
std::string_view IcuName(std::string_view encoding) {
  static const std::map<std::string_view, std::string_view> names = {
      {"IBM866", "ibm-866"},
      {"ISO-8859-8-I", "ISO-8859-8"},
      {"GBK", "GB18030"},
      {"gb18030", "GB18030"},
      {"Big5", "Big5-HKSCS"},
      {"Shift_JIS", "windows-31j"},
      {"EUC-KR", "windows-949"},
      {"macintosh", "macos-0_2-10.2"},
      {"x-mac-cyrillic", "macos-7_3-10.2"},
  };
  auto it = names.find(encoding);
  // Names without an entry are passed to ICU as they are.
  return it == names.end() ? encoding : it->second;
}

std::string Windows1252(std::string_view bytes) {
  // 80 to 9F; the five bytes the code page leaves undefined read as the C1 controls.
  static constexpr char16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    // Only 80 to 9F go through the table: byte 93 takes entry 0x13, while E9 is outside the range
    // and is already its own code point. No byte fails, so this decoder has no error result.
    base::AppendRune(out, c >= 0x80 && c < 0xA0 ? kHigh[c - 0x80] : c);
  }
  return out;
}

// ISO-8859-16 A0 to FF (the C1 range 80 to 9F reads as itself).
constexpr char16_t kIso885916High[96] = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF};

// Tells which encodings need a whole-text conversion. A multi-byte encoding missing from this list
// would be sent to SingleByteTable and read one byte at a time.
bool MultiByte(std::string_view encoding) {
  for (std::string_view m : {"GBK", "gb18030", "Big5", "EUC-JP", "ISO-2022-JP", "Shift_JIS",
                             "EUC-KR", "UTF-16BE", "UTF-16LE"}) {
    if (encoding == m) return true;
  }
  return false;
}

using HighHalf = std::array<char32_t, 128>;

// The code points of bytes 80 to FF of a single-byte encoding, read once from its ICU converter
// byte by byte (the encodings all keep ASCII as it is, which not every ICU table does for 7F).
const HighHalf* SingleByteTable(std::string_view encoding) {
  // The lock covers both the lookup and the building, so two threads never fill the same table at
  // once. The returned pointer outlives the lock because map nodes do not move and no entry is
  // ever erased or changed.
  static std::mutex mu;
  static auto* tables = new std::map<std::string, HighHalf, std::less<>>;
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = tables->find(encoding); it != tables->end()) return &it->second;
  HighHalf table;
  if (encoding == "ISO-8859-16") {
    // This set needs no converter. Byte A4, for example, takes entry 4 of the table above, 20AC.
    for (int b = 0x80; b < 0x100; ++b) table[b - 0x80] = b < 0xA0 ? b : kIso885916High[b - 0xA0];
  } else {
    UErrorCode status = U_ZERO_ERROR;
    std::string name(IcuName(encoding));
    std::unique_ptr<UConverter, void (*)(UConverter*)> conv(ucnv_open(name.c_str(), &status),
                                                            ucnv_close);
    // A failed open is not stored, so the next call for this encoding tries again; CharsetDecode
    // turns the null into nullopt.
    if (U_FAILURE(status) || !conv) return nullptr;
    for (int b = 0x80; b < 0x100; ++b) {
      char byte = static_cast<char>(b);
      UChar out[4];
      // ICU calls do nothing when they are entered with a failure status, so an error on one byte
      // must be cleared before the next.
      status = U_ZERO_ERROR;
      ucnv_reset(conv.get());
      int32_t n = ucnv_toUChars(conv.get(), out, 4, &byte, 1, &status);
      // A byte counts as mapped only if it gives exactly one UTF-16 unit that is not the
      // substitute control 1A. All else becomes U+FFFD, so the table has a value for each byte.
      char32_t cp = (U_SUCCESS(status) && n == 1 && out[0] != 0x1A) ? out[0] : 0xFFFD;
      // ICU fills some gaps the standard leaves undefined with private-use code points.
      if (cp >= 0xE000 && cp <= 0xF8FF && !(encoding == "macintosh" && b == 0xF0)) cp = 0xFFFD;
      table[b - 0x80] = cp;
    }
    // Where the standard's index differs from ICU's table.
    if (encoding == "windows-1253") table[0xAA - 0x80] = 0xFFFD;
    if (encoding == "windows-1255") table[0xCA - 0x80] = 0x05BA;
  }
  // Stored under the encoding's own name and not the ICU name, so the corrections above stay with
  // the encoding they belong to.
  return &tables->emplace(std::string(encoding), table).first->second;
}

// Changes only A to Z, whatever the locale, and leaves other bytes alone, so a non-ASCII label
// cannot turn into a known one.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// The bytes through the named ICU converter, U+FFFD for what it cannot map.
std::optional<std::string> IcuDecode(std::string_view bytes, std::string_view icu_name);

std::optional<std::string_view> EncodingOfLabel(std::string_view label) {
  auto is_blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  };
  while (!label.empty() && is_blank(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_blank(label.back())) label.remove_suffix(1);
  // The map's transparent comparison and the lowercased copy make " Latin1 " find "latin1". An
  // empty or all-blank label finds no entry and gives nullopt.
  auto it = Labels().find(Lower(label));
  if (it == Labels().end()) return std::nullopt;
  return it->second;
}

// The special cases come first because MultiByte does not list them, and they would otherwise be
// taken for single-byte sets with an ICU table.
std::optional<std::string> CharsetDecode(std::string_view bytes, std::string_view label) {
  auto encoding = EncodingOfLabel(label);
  if (!encoding || *encoding == "replacement") return std::nullopt;
  if (*encoding == "UTF-8") {
    std::string_view b = bytes;
    // A leading byte order mark is dropped so that it does not show up as a character in the text.
    if (b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
    return base::ToValidUtf8(b);
  }
  if (*encoding == "windows-1252") return Windows1252(bytes);
  if (*encoding == "x-user-defined") {
    std::string out;
    // Bytes 80 to FF move to the private-use range F780 to F7FF, so FF becomes F7FF and the
    // original byte can still be recovered.
    for (unsigned char c : bytes) base::AppendRune(out, c < 0x80 ? c : 0xF780 + (c - 0x80));
    return out;
  }
  if (!MultiByte(*encoding)) {
    const HighHalf* table = SingleByteTable(*encoding);
    if (table == nullptr) return std::nullopt;
    std::string out;
    out.reserve(bytes.size());
    // ASCII bypasses the table, which starts at byte 80.
    for (unsigned char c : bytes) base::AppendRune(out, c < 0x80 ? c : (*table)[c - 0x80]);
    return out;
  }
  if (*encoding == "GBK" || *encoding == "gb18030") {
    // The standard reads a lone 80 as the euro sign, which GB18030 itself does not.
    std::string out;
    // Start of the bytes not yet converted. Text between lone 80 bytes is converted in one piece:
    // for the bytes 41 80 42, "A" is converted, the euro sign is appended, run moves to 2 and "B"
    // is left for the final call.
    size_t run = 0;
    for (size_t i = 0; i < bytes.size();) {
      unsigned char b = static_cast<unsigned char>(bytes[i]);
      if (b == 0x80) {
        auto part = IcuDecode(bytes.substr(run, i - run), "GB18030");
        if (!part) return std::nullopt;
        out += *part;
        out += "\u20ac";
        run = ++i;
      } else if (b >= 0x81 && b <= 0xFE && i + 1 < bytes.size()) {
        unsigned char t = static_cast<unsigned char>(bytes[i + 1]);
        // Steps over a whole character, so that an 80 serving as its second byte is not mistaken
        // for a euro sign. A second byte from 30 to 39 marks a four-byte character, any other a
        // two-byte one. The step may pass the end of truncated input, which simply ends the loop.
        i += (t >= 0x30 && t <= 0x39) ? 4 : 2;
      } else {
        // ASCII, FF and a lead byte at the very end move on by one; what they mean is left to the
        // converter.
        ++i;
      }
    }
    // Converts what follows the last lone 80, or the whole text if there was none.
    auto rest = IcuDecode(bytes.substr(std::min(run, bytes.size())), "GB18030");
    if (!rest) return std::nullopt;
    return out + *rest;
  }
  return IcuDecode(bytes, IcuName(*encoding));
}

// Opens a converter for each call, so no shift state carries over from one text to the next and no
// lock is needed. Returns nullopt when the converter cannot be opened or the conversion fails as a
// whole.
std::optional<std::string> IcuDecode(std::string_view bytes, std::string_view icu_name) {
  UErrorCode status = U_ZERO_ERROR;
  std::string name(icu_name);
  std::unique_ptr<UConverter, void (*)(UConverter*)> conv(ucnv_open(name.c_str(), &status),
                                                          ucnv_close);
  if (U_FAILURE(status) || !conv) return std::nullopt;
  // Two units per byte plus some slack is a first guess meant to make a second pass rare.
  std::u16string wide(bytes.size() * 2 + 16, u'\0');
  status = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(conv.get(), reinterpret_cast<UChar*>(wide.data()),
                            static_cast<int32_t>(wide.size()), bytes.data(),
                            static_cast<int32_t>(bytes.size()), &status);
  // On overflow ICU still reports the full length needed, so one retry with that size is enough.
  // The extra unit leaves room for the terminator.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    wide.assign(static_cast<size_t>(n) + 1, u'\0');
    status = U_ZERO_ERROR;
    ucnv_reset(conv.get());
    n = ucnv_toUChars(conv.get(), reinterpret_cast<UChar*>(wide.data()),
                      static_cast<int32_t>(wide.size()), bytes.data(),
                      static_cast<int32_t>(bytes.size()), &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  // Cuts the buffer to the units really written, without the terminator or the unused tail.
  wide.resize(static_cast<size_t>(n));
  std::string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    char32_t c = wide[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] < 0xE000) {
      // Joins a surrogate pair into one code point, because UTF-8 must not encode the halves
      // separately: D83D DE00 gives 10000 + F400 + 200 = 1F600. The extra increment skips the
      // second half.
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    }
    base::AppendRune(out, c);
  }
  return out;
}

// For callers that need some text whatever the label says. An empty result may mean empty input or
// that both decoders gave up.
std::string DecodeCharset(std::string_view bytes, std::string_view label) {
  // Tests whether there is a result, not whether it has characters, so empty input under a known
  // label returns at once without trying DecodeText.
  if (auto text = CharsetDecode(bytes, label)) return *text;
  if (auto text = DecodeText(bytes)) return *text;
  return "";
}

}  // namespace ostrel::ingest
