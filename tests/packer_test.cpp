// Round trips of the test-side packer: what it writes is read back by the launcher's own
// property-stream readers, digest and signature check, by an archive reader of this
// test's own and by the xz program, never by the packer's writing code.
#include "core/hexbase64.h"
#include "core/property_stream.h"
#include "pipeline/signature.h"
#include "src/hashes/mixedhash/mixed.h"
#include "tests/support/fake_pack200.h"
#include "tests/support/markers.h"
#include "tests/support/packer.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace hvpack;

// ---- An independent reader of what the packer writes ---------------------------------

class Cursor {
 public:
  // Cursor walks forward through a private copy of the bytes: at_ is the offset of the next unread
  // byte, and it never passes the end. value() moves it past a 0x00-terminated value, and take()
  // moves it past a counted run of bytes.
  explicit Cursor(std::string bytes, size_t at = 0) : bytes_(std::move(bytes)), at_(at) {}
  // The next value up to its 0x00; fails the test when there is none.
  std::string value() {
    // The search starts at the cursor, so a value is everything from at_ up to the next 0x00, and
    // the 0x00 itself is skipped at 47.
    const size_t end = bytes_.find('\0', at_);
    if (end == std::string::npos) {
      ADD_FAILURE() << "no terminated value at offset " << at_;
      // Jumping to the end makes atEnd() true, so a loop such as parseArchive's stops after one
      // recorded failure instead of reading the same offset again.
      at_ = bytes_.size();
      return {};
    }
    std::string v = bytes_.substr(at_, end - at_);
    at_ = end + 1;
    return v;
  }
  std::string take(size_t n) {
    // at_ never exceeds the size, so the subtraction cannot wrap. substr clamps a too-long
    // request, and at_ then advances only by what was really taken. For example, 10 bytes with at_
    // at 8 and take(5) give 2 bytes and leave at_ at 10.
    EXPECT_LE(n, bytes_.size() - at_) << "data runs past the end";
    std::string v = bytes_.substr(at_, n);
    at_ += v.size();
    return v;
  }
  bool atEnd() const { return at_ == bytes_.size(); }
  size_t offset() const { return at_; }

 private:
  std::string bytes_;
  size_t at_;
};

// Every field is kept as the text read. For a type "1" entry (a folder), length and data both stay
// empty.
struct ParsedEntry {
  std::string type, path, length, data;
};

// Reads entries the way the launcher does: type, path, a length unless the type is 1,
// then that many bytes; stops at the end or after the SignatureBlock's two values.
std::vector<ParsedEntry> parseArchive(const std::string& bytes, std::string* signatureHex = nullptr,
                                      size_t* signatureBlockAt = nullptr) {
  std::vector<ParsedEntry> entries;
  Cursor c(bytes);
  while (!c.atEnd()) {
    // The offset is taken before the type value is read, so signatureBlockAt points at the block's
    // first byte and everything before it is the signed part.
    const size_t start = c.offset();
    ParsedEntry e;
    e.type = c.value();
    e.path = c.value();
    // A folder (type "1") has no length value. Any other type, even an unknown one such as "7",
    // carries a length.
    if (e.type != "1") e.length = c.value();
    // The SignatureBlock is recognised by its path after its length is read. Its count must equal
    // that length, and its hex holds two digits per byte. In BlockCarriesWhatTheSignerGives the
    // length is 3, the count is 3 and the hex "ab01ff" has 6 digits.
    if (e.path == SIGNATURE_BLOCK_PATH) {
      const std::string count = c.value();
      EXPECT_EQ(e.length, count);
      const std::string hex = c.value();
      EXPECT_EQ(hex.size(), 2 * std::stoul(count));
      if (signatureHex) *signatureHex = hex;
      if (signatureBlockAt) *signatureBlockAt = start;
      // The block must be the last thing in the stream. It is not added to the returned entries.
      EXPECT_TRUE(c.atEnd()) << "bytes after the SignatureBlock";
      break;
    }
    // The data is taken by count, not up to a 0x00, so data may contain zero bytes. std::stoul
    // throws on a length that is not a number, and gtest reports that as a failure of the test.
    if (e.type != "1") e.data = c.take(std::stoul(e.length));
    entries.push_back(e);
  }
  return entries;
}

// Property-stream values read back by the launcher's own file readers, from bytes in
// memory starting at offset.
class StreamValues {
 public:
  // fmemopen reads straight from bytes_, which this object owns for as long as the FILE is open.
  // Copying is deleted at 108 because a copy would share the FILE and close it twice.
  explicit StreamValues(std::string bytes, size_t offset = 0) : bytes_(std::move(bytes)) {
    f_ = fmemopen(bytes_.data(), bytes_.size(), "r");
    EXPECT_NE(f_, nullptr);
    // Seeking lets a reader start just past a marker inside a whole installer image.
    if (f_) std::fseek(f_, static_cast<long>(offset), SEEK_SET);
  }
  ~StreamValues() {
    if (f_) std::fclose(f_);
  }
  StreamValues(const StreamValues&) = delete;
  StreamValues& operator=(const StreamValues&) = delete;

  // The size is the buffer the launcher would give this value. The reader returns an allocated C
  // string, which is copied and then released with free.
  std::string text(int32_t size = STRING_VALUE_SIZE) {
    char* v = READSTRING(f_, "value", size);
    std::string out(v);
    std::free(v);
    return out;
  }
  // number() and flag() use the launcher's own readers; the second argument is a label passed to
  // them.
  int64_t number() { return readLong(f_, "number"); }
  bool flag() { return readBool(f_, "boolean"); }
  // A list is a count value followed by that many text values. A count of zero or below gives an
  // empty list.
  std::vector<std::string> list() {
    std::vector<std::string> items;
    for (int64_t n = number(); n > 0; --n) items.push_back(text());
    return items;
  }
  // The bytes not read yet.
  std::string rest() { return bytes_.substr(static_cast<size_t>(std::ftell(f_))); }
  // fgetc consumes a byte whenever one is left, so atEnd() is only used as the last check on a
  // reader.
  bool atEnd() { return std::fgetc(f_) == EOF; }

 private:
  // bytes_ is declared before f_; the destructor closes f_ while the buffer is still alive.
  std::string bytes_;
  FILE* f_ = nullptr;
};

// The twelve header values with the launcher's buffer sizes.
constexpr int32_t TAIL_HEADER_SIZES[TailHeader::VALUE_COUNT] = {1024, 1024, 1024, 1024, 1024, 8192,
                                                                1024, 1024, 1024, 1024, 5000, 2};

// Each position is read with its own buffer size from TAIL_HEADER_SIZES. A count below VALUE_COUNT
// reads a shortened header, as HeaderValuesInOrderThenEntries does with 5.
std::vector<std::string> readHeader(StreamValues& in, int count = TailHeader::VALUE_COUNT) {
  std::vector<std::string> values;
  for (int i = 0; i < count; ++i) values.push_back(in.text(TAIL_HEADER_SIZES[i]));
  return values;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Each pair is read with a 1024 buffer for the name and a 200000 buffer for the value.
Pairs readParams(StreamValues& in) {
  Pairs pairs;
  for (int64_t n = in.number(); n > 0; --n) {
    // The name is read into a variable first because the two in.text() calls would be in
    // unspecified order as arguments of one emplace_back.
    std::string name = in.text(1024);
    pairs.emplace_back(name, in.text(200000));
  }
  return pairs;
}

// Each byte becomes two uppercase hex digits; for example 0x0A becomes "0A". The loop variable is
// unsigned char so that bytes of 0x80 and above do not sign-extend.
std::string toHex(const std::string& bytes) {
  std::string out;
  // The buffer has room for two digits and snprintf's terminator.
  char two[3];
  for (unsigned char b : bytes) {
    std::snprintf(two, sizeof two, "%02X", b);
    out += two;
  }
  return out;
}

// Runs a shell command; returns its exit status.
int shell(const std::string& command) {
  // std::system returns a wait status. Only a normal exit yields its code; anything else, such as
  // death by a signal, gives -1.
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Decompresses with the xz program, which reads both .xz and .lzma.
std::string unxz(const ScratchDir& dir, const std::string& compressed, const char* format) {
  // Every call overwrites dir/"packed" and dir/"unpacked". InBlocksStreamHasSizedBlocks relies on
  // this when it lists dir/"packed" right after an unxz call.
  writeFileBytes(dir / "packed", compressed);
  // -dc decompresses to standard output, and --format makes xz accept only the named container.
  EXPECT_EQ(0, shell(std::string("xz -dc --format=") + format + " '" + (dir / "packed") +
                     "' > '" + (dir / "unpacked") + "'"));
  return readFileBytes(dir / "unpacked");
}

// ---- Markers ------------------------------------------------------------------------

TEST(PackerMarkers, AreTheLaunchersBytes) {
  // The markers are compared through their uppercase hex, so any changed byte fails. The four
  // 32-digit lines here make 64 bytes, and the eight lines below make 128 bytes.
  EXPECT_EQ(toHex(paramsMarker()),
            "59BDC952AA35ADBB10EFDE672C47E0B5"
            "D4821F8152A102442AEBAA7B793B9345"
            "AED2097A3E2F2EFAFF1DF09B197C15B8"
            "1E6DC610417E5CED51B1191C3CE294D8");
  EXPECT_EQ(toHex(tailMarker()),
            "1D432A505B7A1F642347212417323C50"
            "216C0466295C297B0B5B19332F4F0F4D"
            "2758182415394E792B7615593D574900"
            "112905652B1070665E2D406075433008"
            "614A747E401B533B5646371E4B2C7259"
            "30443A3C2F44782B2665717139732523"
            "101451243170104A0D05572A060A5321"
            "4D2C130036291A74472D1A552C2F4263");
}

struct ScanCase {
  const char* name;
  std::string bytes;
  std::string marker;
  size_t expected;
};

// The scan never backs up. In "1123123" the first '1' starts a match, and the second '1' breaks it
// without being tried as a new start. The "123" at offset 1 is therefore missed and the one at 4
// is found. An empty marker matches at 0.
TEST(PackerMarkers, ScanStepsForwardLikeTheLauncher) {
  const ScanCase cases[] = {
      {"at the start", "123xyz", "123", 0},
      {"after other bytes", "ab123", "123", 2},
      // The byte that breaks a partial match is not tried as a new start.
      {"occurrence hidden by a partial match", std::string("1123123"), "123", 4},
      {"only occurrence hidden", "1123", "123", std::string::npos},
      {"missing", "12", "123", std::string::npos},
      {"empty marker", "abc", "", 0},
  };
  // The case name is streamed so a failure shows which case it was.
  for (const auto& c : cases) EXPECT_EQ(scanForMarker(c.bytes, c.marker), c.expected) << c.name;
}

// ---- Archive streams ----------------------------------------------------------------

// A pack200 step of the test's own, to show the step is pluggable.
std::string flipBytes(std::string_view data) {
  // XOR with the same byte undoes itself, so undo() reverses a flipped entry with this same
  // function. The size is kept, which is why lib/own.jar's length is "3".
  std::string out(data);
  for (char& c : out) c = static_cast<char>(c ^ 0x5A);
  return out;
}

// Stored names how an expected entry's data was written, which tells undo() how to get back the
// plain bytes.
enum class Stored { Raw, Pack200, Flipped, Xz, Lzma };

struct ExpectedEntry {
  const char* type;
  std::string path;
  std::string length;  // empty: none (a folder)
  Stored stored;
  std::string plain;  // the data once the way it is stored is undone
};

// plain is returned as is only for the Pack200 case and after the switch; the other cases return
// at once.
std::string undo(const ScratchDir& dir, Stored stored, const std::string& data) {
  std::string plain;
  switch (stored) {
    case Stored::Raw: return data;
    case Stored::Pack200:
      // fakeUnpack200 reports false when the data is not in the fake runtime's packed form, and
      // the expectation names that case.
      EXPECT_TRUE(fakeUnpack200(data, &plain)) << "not in the test runtime's packed form";
      return plain;
    case Stored::Flipped: return flipBytes(data);
    case Stored::Xz: return unxz(dir, data, "xz");
    case Stored::Lzma: return unxz(dir, data, "lzma");
  }
  return plain;
}

// Compares every entry; a length of "*" only asks for the stored data's size.
void expectEntries(const ScratchDir& dir, const std::vector<ParsedEntry>& e,
                   const std::vector<ExpectedEntry>& expected) {
  // ASSERT_EQ returns from this void function on a count mismatch, so the loop below never indexes
  // past either vector.
  ASSERT_EQ(e.size(), expected.size());
  for (size_t i = 0; i < e.size(); ++i) {
    const auto& x = expected[i];
    EXPECT_EQ(e[i].type, x.type) << i;
    EXPECT_EQ(e[i].path, x.path) << i;
    // Compressed or packed entries have sizes only known once written. "*" still checks that the
    // length value matches the bytes parseArchive took.
    EXPECT_EQ(e[i].length, x.length == "*" ? std::to_string(e[i].data.size()) : x.length) << i;
    EXPECT_EQ(undo(dir, x.stored, e[i].data), x.plain) << i;
  }
}

TEST(PackerArchive, EveryEntryKindReadsBack) {
  ScratchDir dir;
  std::string binary;
  // The value i*7 wraps through the 256 byte values, and because 7 is odd the first 256 steps
  // cover every byte, 0x00 included. This shows file data is read by count, not up to a
  // terminator.
  for (int i = 0; i < 600; ++i) binary.push_back(static_cast<char>(i * 7));
  // One inner archive is nested twice, once as .xz and once in the legacy .lzma form, so both
  // containers are checked against the same plain stream.
  const std::string inner = ArchiveBuilder().folder("in").file("in/x.txt", "inner data").bytes();
  const std::string archive = ArchiveBuilder()
                                  .folder("a/b")
                                  .file("a/b/c.txt", "hello")
                                  .file("empty", "")
                                  .file("bin", binary)
                                  .pack200("lib/rt.jar", "jar bytes")
                                  .pack200("lib/own.jar", "own", flipBytes)
                                  .nested("q.p2.l2", inner)
                                  .nested("r.p2.l2", inner, NestedFormat::LzmaAlone)
                                  .entry("7", "odd", "3", "xyz")
                                  .bytes();
  // The expected list follows the order of the builder calls.
  expectEntries(dir, parseArchive(archive),
                {
                    {"1", "a/b", "", Stored::Raw, ""},
                    {"0", "a/b/c.txt", "5", Stored::Raw, "hello"},
                    {"0", "empty", "0", Stored::Raw, ""},
                    {"0", "bin", "600", Stored::Raw, binary},
                    {"2", "lib/rt.jar", "*", Stored::Pack200, "jar bytes"},
                    {"2", "lib/own.jar", "3", Stored::Flipped, "own"},
                    // A nested archive is a plain entry whose path ends in p2.l2.
                    {"0", "q.p2.l2", "*", Stored::Xz, inner},
                    {"0", "r.p2.l2", "*", Stored::Lzma, inner},
                    {"7", "odd", "3", Stored::Raw, "xyz"},
                });
}

// The known-size legacy form: xz reads it back, its header carries the size, and a
// decoder that counts to that size and accepts no end marker consumes every byte.
TEST(PackerArchive, KnownSizeLzmaHasItsSizeAndNoEndMarker) {
  // The legacy .lzma header is 13 bytes: one properties byte, a four-byte dictionary size, then
  // the uncompressed size as eight little-endian bytes.
  ScratchDir dir;
  std::string data;
  // The pattern (i*7919)>>5 repeats closely enough to compress, and 70000 bytes is enough to give
  // the encoder real work.
  for (int i = 0; i < 70000; ++i) data.push_back(static_cast<char>((i * 7919) >> 5));
  const std::string packed = lzmaAloneKnownSizeCompress(data);
  ASSERT_GT(packed.size(), 13u);
  EXPECT_EQ(data, unxz(dir, packed, "lzma"));
  uint64_t size = 0;
  // Bytes 5 to 12 are put together little-endian, lowest byte first.
  for (int i = 0; i < 8; ++i) size |= static_cast<uint64_t>(static_cast<unsigned char>(packed[5 + i])) << (8 * i);
  EXPECT_EQ(data.size(), size);

  lzma_options_lzma options;
  // lzma_lzma_preset returns false on success. The decoder takes its settings from preset 6 rather
  // than parsing the properties byte.
  ASSERT_FALSE(lzma_lzma_preset(&options, 6));
  // Clearing ext_flags leaves out the flag that would allow an end marker. With the exact size set
  // at 310, the decoder must stop at that count and finish.
  options.ext_flags = 0;
  lzma_set_ext_size(options, data.size());
  lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream strm = LZMA_STREAM_INIT;
  ASSERT_EQ(LZMA_OK, lzma_raw_decoder(&strm, filters));
  // The 64 spare bytes let a decoder that produced too much show it in the comparison at 321.
  std::string out(data.size() + 64, '\0');
  strm.next_in = reinterpret_cast<const uint8_t*>(packed.data()) + 13;
  strm.avail_in = packed.size() - 13;
  strm.next_out = reinterpret_cast<uint8_t*>(out.data());
  strm.avail_out = out.size();
  // Decoding starts at byte 13, just past the header.
  EXPECT_EQ(LZMA_STREAM_END, lzma_code(&strm, LZMA_FINISH));
  EXPECT_EQ(0u, strm.avail_in) << "bytes left after the counted end: an end marker";
  // The number of bytes produced is the buffer size minus what is left in avail_out.
  EXPECT_EQ(data, out.substr(0, out.size() - strm.avail_out));
  lzma_end(&strm);
}

// blocks counts every block line xz prints; sized counts the ones whose header records both sizes.
struct XzBlocks {
  size_t blocks = 0;
  size_t sized = 0;  // blocks whose header carries both sizes (xz's "cu" flags)
};

// The blocks xz lists in the .xz file at path.
XzBlocks listXzBlocks(const std::string& path) {
  // --robot makes xz print tab-separated lines, and -lvv adds one "block" line per block.
  const ProgramResult list = runProgram("/usr/bin/xz", {"xz", "--robot", "-lvv", path});
  EXPECT_EQ(0, list.status) << list.output;
  XzBlocks found;
  std::istringstream lines(list.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("block\t")) continue;
    ++found.blocks;
    // The tabs on both sides make this match the flags column, not text elsewhere on the line.
    if (line.find("\tcu\t") != std::string::npos) ++found.sized;
  }
  return found;
}

// The block form: xz reads it back and lists one block per started block size, every
// block header carrying both sizes, which is what lets a decoder hand the blocks to
// threads of its own.
TEST(PackerArchive, InBlocksStreamHasSizedBlocks) {
  // The block count is the size divided by the block size, rounded up. 1 byte and exactly 65536
  // give one block, 65537 gives two, and 5*65536-7 = 327673 gives five.
  ScratchDir dir;
  struct Case {
    size_t size;
    size_t blocks;
  };
  const size_t block = 65536;
  for (const Case& c : {Case{1, 1}, Case{block, 1}, Case{block + 1, 2}, Case{5 * block - 7, 5}}) {
    std::string data;
    for (size_t i = 0; i < c.size; ++i) data.push_back(static_cast<char>((i * 7919) >> 5));
    EXPECT_EQ(data, unxz(dir, xzCompressInBlocks(data, block), "xz")) << c.size;
    // dir/"packed" still holds the compressed stream unxz wrote at 357.
    const XzBlocks found = listXzBlocks(dir / "packed");
    EXPECT_EQ(c.blocks, found.blocks) << c.size;
    EXPECT_EQ(found.blocks, found.sized) << c.size;
  }
}

// Entries come sorted by byte value. "Z" (0x5A) sorts before "empty" and "lib" because uppercase
// letters come before lowercase, and each folder, even an empty one, is listed before its
// contents.
TEST(PackerArchive, TreeListsFoldersBeforeTheirContentsInByteOrder) {
  ScratchDir dir;
  const std::string root = dir / "src";
  fs::create_directories(root + "/lib/sub");
  fs::create_directories(root + "/empty");
  writeFileBytes(root + "/lib/sub/b.jar", "BJAR");
  writeFileBytes(root + "/lib/a.txt", "A");
  writeFileBytes(root + "/Z", "zz");
  ArchiveBuilder::TreeOptions options;
  // Files for which the predicate is true become pack200 entries of type 2; here that is b.jar.
  options.packAs200 = [](const std::string& path) { return path.ends_with(".jar"); };
  expectEntries(dir, parseArchive(ArchiveBuilder().tree(root, "top", options).bytes()),
                {
                    {"0", "top/Z", "2", Stored::Raw, "zz"},
                    {"1", "top/empty", "", Stored::Raw, ""},
                    {"1", "top/lib", "", Stored::Raw, ""},
                    {"0", "top/lib/a.txt", "1", Stored::Raw, "A"},
                    {"1", "top/lib/sub", "", Stored::Raw, ""},
                    {"2", "top/lib/sub/b.jar", "*", Stored::Pack200, "BJAR"},
                });
  // A source folder that does not exist is refused with PackError.
  EXPECT_THROW(ArchiveBuilder().tree(dir / "missing"), PackError);
}

// ---- Signed archives ----------------------------------------------------------------

// Checks a signature the way the launcher does: its own mixed digest of the covered
// bytes, the hex turned into bytes by its own reader, the public key imported from the
// committed DER bytes. 1 when the signature verifies.
int verifyCovered(const std::string& covered, const std::string& hex, int bits) {
  // mixedHashInit and mixedHashProcess report success as 1. The digest returned by mixedHashDone
  // is released with free at 411.
  hash_state md;
  EXPECT_EQ(mixedHashInit(&md), 1);
  EXPECT_EQ(mixedHashProcess(&md, reinterpret_cast<const unsigned char*>(covered.data()),
                             static_cast<int>(covered.size())),
            1);
  unsigned char* digest = mixedHashDone(&md);
  // A signature needs half as many bytes as it has hex digits; the two extra bytes are spare room.
  // HexToBytes returns how many bytes it wrote, and that count is passed to the check.
  std::vector<unsigned char> sig(hex.size() / 2 + 2);
  const int32_t sigLength = HexToBytes(sig.data(), static_cast<int32_t>(sig.size()), hex.c_str());

  const SignerBytes der = Signer_publicKeyDer(bits);
  // The captured text is discarded at 405 only to keep the test output quiet. The capture wraps
  // both the import and the check.
  testing::internal::CaptureStdout();  // the check's messages go to standard output
  rsa_key* key = importPublicKey(der.data(), static_cast<int>(der.size()));
  // A key that failed to import gives 0, the same as a signature that does not verify.
  const int verdict = key ? verifySignature(sig.data(), sigLength, digest, key) : 0;
  testing::internal::GetCapturedStdout();
  EXPECT_NE(key, nullptr);
  if (key) {
    // The key's contents are released with rsa_free and the key's own allocation with free.
    rsa_free(key);
    std::free(key);
  }
  std::free(digest);
  return verdict;
}

struct SignedStream {
  std::string covered;  // every byte before the SignatureBlock
  std::string hex;
};

// Only the offset and hex of the SignatureBlock are wanted here, so parseArchive's entry list is
// dropped.
SignedStream splitSigned(const std::string& stream) {
  SignedStream s;
  size_t blockAt = std::string::npos;
  parseArchive(stream, &s.hex, &blockAt);
  EXPECT_NE(blockAt, std::string::npos) << "no SignatureBlock";
  // std::min turns npos into the whole stream, so substr still gets a valid length after the
  // failure at 424.
  s.covered = stream.substr(0, std::min(blockAt, stream.size()));
  return s;
}

// The parameter is the key size in bits.
class PackerSigned : public ::testing::TestWithParam<int> {};

TEST_P(PackerSigned, SignatureCoversEveryByteBeforeTheBlock) {
  const int bits = GetParam();
  ScratchDir dir;
  // The inner archive is signed on its own before it is nested in the outer one.
  const std::string inner = ArchiveBuilder().file("in.txt", "inner").signedBytes(bits);
  ArchiveBuilder archive;
  archive.folder("lib").file("lib/a.txt", "payload").nested("n.p2.l2", inner);
  const std::string stream = archive.signedBytes(bits);
  const SignedStream outer = splitSigned(stream);
  // The signed part must be exactly the unsigned stream: signedBytes only appends the block.
  EXPECT_EQ(outer.covered, archive.bytes());
  EXPECT_EQ(verifyCovered(outer.covered, outer.hex, bits), 1);

  // The nested archive carries a signature of its own over its inner stream.
  const auto e = parseArchive(stream);
  // Three entries: the folder, the file and the nested archive. The SignatureBlock is not among
  // them.
  ASSERT_EQ(e.size(), 3u);
  // The nested entry's data is an .xz stream whose decompressed contents carry their own
  // SignatureBlock.
  const SignedStream nested = splitSigned(unxz(dir, e[2].data, "xz"));
  EXPECT_EQ(verifyCovered(nested.covered, nested.hex, bits), 1);

  // One changed byte anywhere before the block: a header value, the 0x00 after it, a
  // data byte, a compressed byte of the nested archive.
  const size_t nestedData = archive.bytes().size() - e[2].data.size();
  // Offset 0 is the first byte of the folder's type value and offset 1 is the 0x00 after it. The
  // "payload" offset is the first data byte of lib/a.txt.
  for (size_t at : {size_t{0}, size_t{1}, archive.bytes().find("payload"), nestedData + 20}) {
    std::string changed = outer.covered;
    // XOR with 0x01 flips the lowest bit, a change of one byte by one step.
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    EXPECT_EQ(verifyCovered(changed, outer.hex, bits), 0) << "byte " << at;
  }
}

// Every PackerSigned case runs once with each key size.
INSTANTIATE_TEST_SUITE_P(KeySizes, PackerSigned, ::testing::Values(2048, 4096));

TEST(PackerSigned, BlockCarriesWhatTheSignerGives) {
  // A signer of the test's own: the block holds its bytes whatever they are.
  const DigestSigner fixed = [](const unsigned char*) { return SignerBytes{0xAB, 0x01, 0xFF}; };
  const std::string stream = ArchiveBuilder().file("f", "x").signedBytes(fixed);
  std::string hex;
  const auto e = parseArchive(stream, &hex);
  ASSERT_EQ(e.size(), 1u);
  // The block's hex comes out in lowercase, unlike toHex above.
  EXPECT_EQ(hex, "ab01ff");
  // The literal is cut after each "\0" so a following digit is not read as part of an octal
  // escape: "3\0" "3\0" keeps 0x00 and '3' apart.
  static const char block[] = "0\0hvArcSpBlock_DigitalSignature1\0" "3\0" "3\0" "ab01ff\0";
  // Subtracting one drops the terminator the literal adds itself.
  const std::string expected(block, sizeof block - 1);
  EXPECT_EQ(stream.substr(stream.size() - expected.size()), expected);
  // A 1024-bit key is refused with PackError.
  EXPECT_THROW(ArchiveBuilder().signedBytes(1024), PackError) << "a 1024-bit key cannot sign";
}

// ---- Wrapper tail -------------------------------------------------------------------

TailHeader sampleHeader() {
  // Each of the twelve values differs and skipSystemJre is empty, so a value written in the wrong
  // position, or an empty value written wrongly, shows up in the comparisons.
  TailHeader h;
  h.appName = "Demo";
  h.appVersion = "7";
  h.jreVersion = "17";
  h.qvVersion = "12";
  h.minSplashMs = "500";
  h.signaturePublicKey = "30820122";
  h.canOverrideSplash = "1";
  h.installType = "perm_user";
  h.silentParameter = "-q";
  h.requiredJavaVersion = "11";
  h.updateUrl = "D";
  h.skipSystemJre = "";
  return h;
}

// The header is read back with the launcher's readers, and what follows it must be exactly the
// entry stream.
TEST(PackerTail, HeaderValuesInOrderThenEntries) {
  TailBlock tail;
  tail.header = sampleHeader();
  tail.entries = ArchiveBuilder().file("lzma64", "L").bytes();
  StreamValues whole(tail.bytes());
  EXPECT_EQ(readHeader(whole), (std::vector<std::string>{"Demo", "7", "17", "12", "500", "30820122",
                                                         "1", "perm_user", "-q", "11", "D", ""}));
  // Nothing lies between the last header value and the entries.
  EXPECT_EQ(whole.rest(), tail.entries);

  // With headerValues set, only that many header values are written before the entries.
  tail.headerValues = 5;  // a truncated header: the entries follow the fifth value
  StreamValues cut(tail.bytes());
  EXPECT_EQ(readHeader(cut, 5), (std::vector<std::string>{"Demo", "7", "17", "12", "500"}));
  EXPECT_EQ(cut.rest(), tail.entries);
}

// An empty qv version announces no entries. A set qv version gives 5, a JRE version adds 1 and an
// app version adds 2, so all three make 8.
TEST(PackerTail, EntryCountFollowsTheVersions) {
  struct Case {
    const char* qv;
    const char* jre;
    const char* app;
    int entries;
  };
  const Case cases[] = {{"", "17", "3", 0},  {"1", "", "", 5},   {"1", "17", "", 6},
                        {"1", "", "3", 7},   {"1", "17", "3", 8}};
  for (const auto& c : cases) {
    TailHeader h;
    h.qvVersion = c.qv;
    h.jreVersion = c.jre;
    h.appVersion = c.app;
    EXPECT_EQ(expectedTailEntries(h), c.entries) << c.qv << "/" << c.jre << "/" << c.app;
  }
}

// A repeated name keeps both pairs in their order, an empty value reads back empty, and a value of
// 199998 bytes fits the 200000 buffer readParams uses.
TEST(PackerParams, CountAndPairsInOrder) {
  ParamsBlock params;
  params.pairs = {{"update_url", "http://127.0.0.1/"}, {"wrapper_autotest", ""},
                  {"update_url", "second"}, {"long", std::string(199998, 'v')}};
  StreamValues in(params.bytes());
  EXPECT_EQ(readParams(in), params.pairs);
  EXPECT_TRUE(in.atEnd());

  // countText replaces the count with any text; it reads back as a plain text value.
  params.countText = "abc";
  EXPECT_EQ(StreamValues(params.bytes()).text(), "abc");
  // A block with no pairs is just a count of 0.
  StreamValues none(ParamsBlock().bytes());
  EXPECT_EQ(none.number(), 0);
  EXPECT_TRUE(none.atEnd());
}

struct OrderCase {
  const char* name;
  BlockOrder order;
};

// gtest uses PrintTo to show the parameter by its name in failure messages.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class PackerLauncher : public ::testing::TestWithParam<OrderCase> {};

// The installer must be the launcher byte for byte, followed by both marked blocks in the chosen
// order. It must also be executable.
TEST_P(PackerLauncher, AppendsBothBlocksToACopyOfTheLauncher) {
  ScratchDir dir;
  const std::string launcher = readFileBytes(HV_LAUNCHER_PATH);
  ParamsBlock params;
  params.pairs = {{"jre_name", "hvjre"}};
  TailBlock tail;
  tail.header = sampleHeader();
  tail.entries = ArchiveBuilder().file("lzma64", "L").file("nativesplash.png", "P").bytes();
  const std::string out = dir / "installer";
  packLauncher(HV_LAUNCHER_PATH, out, wrapperTail(params, tail, GetParam().order));

  const std::string image = readFileBytes(out);
  ASSERT_EQ(image.compare(0, launcher.size(), launcher), 0) << "the launcher is not copied whole";
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  // Only the permission bits are compared: owner read, write and execute; read and execute for
  // group and others.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  const size_t p = scanForMarker(image, paramsMarker());
  const size_t t = scanForMarker(image, tailMarker());
  ASSERT_NE(p, std::string::npos);
  ASSERT_NE(t, std::string::npos);
  // Both markers lie past the launcher's bytes, so the scan does not find a copy inside the
  // launcher itself.
  EXPECT_GE(std::min(p, t), launcher.size());
  EXPECT_EQ(GetParam().order == BlockOrder::ParamsFirst, p < t);

  // Each block reads back from just past its marker.
  StreamValues pv(image, p + PARAMS_MARKER_SIZE);
  EXPECT_EQ(readParams(pv), params.pairs);
  StreamValues tv(image, t + TAIL_MARKER_SIZE);
  EXPECT_EQ(readHeader(tv), tail.header.values());
  // rest() runs to the end of the image, which with TailFirst includes the params block, so it is
  // cut to the entries' size.
  const auto entries = parseArchive(tv.rest().substr(0, tail.entries.size()));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].path, "nativesplash.png");

  // A packed launcher is refused as a source: it would go on reading its old tail.
  EXPECT_THROW(packLauncher(out, (dir / "again"), ""), PackError);
}

// The lambda gives each instantiation the case's name.
INSTANTIATE_TEST_SUITE_P(Orders, PackerLauncher,
                         ::testing::Values(OrderCase{"ParamsFirst", BlockOrder::ParamsFirst},
                                           OrderCase{"TailFirst", BlockOrder::TailFirst}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Launch file and LSO file -------------------------------------------------------

LaunchFile sampleLaunchFile(long long version) {
  // Every field gets a value that differs from its default, so a value written or read beyond its
  // version shows up. jvmStackMb stays 0 to check that zero is written.
  LaunchFile f;
  f.version = version;
  f.mainClass = "a.Main";
  f.classOnUpdate = "a.Update";
  f.appName = "demoapp";
  f.osIcns = "icns";
  f.urlRequired = true;
  f.jvmMemMb = 512;
  f.jvmStackMb = 0;
  f.classPath = {"lib/a.jar", "lib/b.jar"};
  f.extraArgs = {"--x"};
  f.compatibilityClass = "a.Compat";
  f.postInstallClass = "a.Post";
  f.preUninstallClass = "a.Pre";
  f.appJvmOptions = {"-Dk=v", "-Xss2m"};
  f.mustFork = true;
  return f;
}

// Reads a launch file the way the launcher does: values 13 to 18 only above their
// versions. Fails the test when bytes are left over.
LaunchFile readLaunchFile(const std::string& bytes) {
  // The order is the version number, four text values, the URL flag, the memory and stack numbers,
  // then the class-path and extra-argument lists, then the values each version adds.
  StreamValues in(bytes);
  LaunchFile f;
  // The version is read as a long and narrowed to 32 bits.
  f.version = static_cast<int32_t>(in.number());
  f.mainClass = in.text();
  f.classOnUpdate = in.text();
  f.appName = in.text();
  f.osIcns = in.text();
  f.urlRequired = in.flag();
  f.jvmMemMb = static_cast<int32_t>(in.number());
  f.jvmStackMb = static_cast<int32_t>(in.number());
  f.classPath = in.list();
  f.extraArgs = in.list();
  // Version 3 adds the compatibility class, 4 the post-install and pre-uninstall classes, 5 the
  // JVM options list and 6 the fork flag.
  if (f.version > 2) f.compatibilityClass = in.text();
  if (f.version > 3) {
    f.postInstallClass = in.text();
    f.preUninstallClass = in.text();
  }
  if (f.version > 4) f.appJvmOptions = in.list();
  if (f.version > 5) f.mustFork = in.flag();
  // Bytes left after the last value the version allows mean the writer wrote more than the
  // launcher reads.
  EXPECT_TRUE(in.atEnd()) << "values past the version's reach";
  return f;
}

// Values beyond the written version are expected at their defaults: an empty string, an empty list
// or false. For version 4, appJvmOptions must be empty and mustFork false, while the three classes
// are compared.
void expectLaunchFile(const LaunchFile& got, const LaunchFile& want) {
  EXPECT_EQ(got.version, want.version);
  EXPECT_EQ(got.mainClass, want.mainClass);
  EXPECT_EQ(got.classOnUpdate, want.classOnUpdate);
  EXPECT_EQ(got.appName, want.appName);
  EXPECT_EQ(got.osIcns, want.osIcns);
  EXPECT_EQ(got.urlRequired, want.urlRequired);
  EXPECT_EQ(got.jvmMemMb, want.jvmMemMb);
  EXPECT_EQ(got.jvmStackMb, want.jvmStackMb);
  EXPECT_EQ(got.classPath, want.classPath);
  EXPECT_EQ(got.extraArgs, want.extraArgs);
  EXPECT_EQ(got.compatibilityClass, want.version > 2 ? want.compatibilityClass : "");
  EXPECT_EQ(got.postInstallClass, want.version > 3 ? want.postInstallClass : "");
  EXPECT_EQ(got.preUninstallClass, want.version > 3 ? want.preUninstallClass : "");
  EXPECT_EQ(got.appJvmOptions, want.version > 4 ? want.appJvmOptions : std::vector<std::string>{});
  EXPECT_EQ(got.mustFork, want.version > 5 && want.mustFork);
}

class PackerLaunchFile : public ::testing::TestWithParam<long long> {};

// The file the writer makes for each version must read back with exactly that version's values.
TEST_P(PackerLaunchFile, WritesExactlyTheValuesOfItsVersion) {
  const LaunchFile written = sampleLaunchFile(GetParam());
  expectLaunchFile(readLaunchFile(written.bytes()), written);
}

// Version 7 is past the last gate (above 5), so it writes every value.
INSTANTIATE_TEST_SUITE_P(Versions, PackerLaunchFile, ::testing::Values(1, 2, 3, 4, 5, 6, 7));

// An LSO file is a count followed by that many option strings.
TEST(PackerLsoFile, CountThenEntries) {
  LsoFile f;
  f.options = {"-Xmx1g", "-Dx=y"};
  StreamValues in(f.bytes());
  EXPECT_EQ(in.list(), f.options);
  EXPECT_TRUE(in.atEnd());
  // The count is written as given, but only the two real options follow it, so the file ends after
  // them.
  f.count = 5;  // a count that promises more than the file holds
  StreamValues more(f.bytes());
  EXPECT_EQ(more.number(), 5);
  EXPECT_EQ(more.text(), "-Xmx1g");
  EXPECT_EQ(more.text(), "-Dx=y");
  EXPECT_TRUE(more.atEnd());
}

// ---- The command-line tool ----------------------------------------------------------

struct ToolRun {
  // status is the exit code, or -1 when popen failed or the tool did not exit normally.
  int status;
  std::string output;  // standard output and standard error
};

ToolRun runTool(const std::string& arguments) {
  // 2>&1 sends standard error into the same pipe, so refusal messages can be searched in output.
  const std::string command = std::string(HV_BIN_DIR) + "/halvorin-pack " + arguments + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ToolRun run{-1, {}};
  if (p == nullptr) return run;
  char chunk[4096];
  // The pipe is read to its end before pclose, which waits for the tool and returns its wait
  // status.
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, p)) > 0;) run.output.append(chunk, n);
  const int status = pclose(p);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Each test gets a fresh ScratchDir with the same input files. The manifests name these files by
// relative paths.
class PackerTool : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFileBytes(dir / "lzma.bin", "LZMA tool");
    // The splash bytes include 0x00, so the string is built with an explicit length of 6.
    writeFileBytes(dir / "splash.bin", std::string("\x89PNG\0\1", 6));
    writeFileBytes(dir / "a.txt", "AAA");
    fs::create_directories(dir / "qvtree/lib");
    writeFileBytes(dir / "qvtree/HalvorinLaunch", "launch");
    writeFileBytes(dir / "qvtree/lib/q.jar", "QJAR");
  }
  // The manifest is always written to m.txt in the scratch folder, and its path is returned in
  // single quotes for the shell.
  std::string manifest(const std::string& text) const {
    writeFileBytes(dir / "m.txt", text);
    return "'" + (dir / "m.txt") + "'";
  }
  ScratchDir dir;
};

TEST_F(PackerTool, InstallerFromAManifest) {
  // Lines starting with # are comments. "nested" opens an archive whose indented lines end at
  // "end", and "signed" after a tree signs that nested archive.
  const std::string m = manifest(std::string("# demo installer\n") +
                                 "launcher " + HV_LAUNCHER_PATH + "\n"
                                 "order tail-first\n"
                                 "sign-key 2048\n"
                                 "param update_url http://127.0.0.1:1/\n"
                                 "param empty_one\n"
                                 "param-base64 splash_image splash.bin\n"
                                 "header app_name Demo App\n"
                                 "header qv_version 3\n"
                                 "header install_type perm_user\n"
                                 "file lzma64 lzma.bin\n"
                                 "file nativesplash.png splash.bin\n"
                                 "folder qv\n"
                                 "tree qv.p2.l2 qvtree signed\n"
                                 "nested more.p2.l2\n"
                                 "  file a.txt a.txt\n"
                                 "end\n");
  const ToolRun run = runTool("installer " + m + " -o '" + (dir / "out") + "'");
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string image = readFileBytes(dir / "out");
  const size_t p = scanForMarker(image, paramsMarker());
  const size_t t = scanForMarker(image, tailMarker());
  // tail-first must put the Tail block's marker before the params marker.
  ASSERT_LT(t, p) << "tail-first puts the Tail block first";

  StreamValues pv(image, p + PARAMS_MARKER_SIZE);
  // A param line with no value gives an empty value. param-base64 stores the file as base64 text:
  // the six splash bytes become eight characters with no padding.
  EXPECT_EQ(readParams(pv), (Pairs{{"update_url", "http://127.0.0.1:1/"},
                                   {"empty_one", ""},
                                   {"splash_image", "iVBORwAB"}}));
  EXPECT_TRUE(pv.atEnd());

  StreamValues tv(image, t + TAIL_MARKER_SIZE);
  // Headers not set stay empty. sign-key puts the public key hex in the sixth position, and
  // without an update_url header the placeholder is written.
  EXPECT_EQ(readHeader(tv), (std::vector<std::string>{"Demo App", "", "", "3", "",
                                                      Signer_publicKeyHex(2048), "", "perm_user",
                                                      "", "", hvpack::PLACEHOLDER_UPDATE_URL, ""}))
      << "without an update_url line the placeholder";
  const std::string rest = tv.rest();
  // The params block follows the entries, so the bytes from p to the end of the image are cut off.
  const auto e = parseArchive(rest.substr(0, rest.size() - (image.size() - p)));
  // Five entries are expected: only the qv version is set, and that announces 5 per
  // expectedTailEntries.
  ASSERT_EQ(e.size(), 5u);
  // The nested streams are decompressed here so the Xz comparison in expectEntries has its plain
  // bytes, and so their contents can be checked below.
  const std::string qvStream = unxz(dir, e[3].data, "xz");
  const std::string moreStream = unxz(dir, e[4].data, "xz");
  expectEntries(dir, e,
                {
                    {"0", "lzma64", "9", Stored::Raw, "LZMA tool"},
                    {"0", "nativesplash.png", "6", Stored::Raw, std::string("\x89PNG\0\1", 6)},
                    {"1", "qv", "", Stored::Raw, ""},
                    {"0", "qv.p2.l2", "*", Stored::Xz, qvStream},
                    {"0", "more.p2.l2", "*", Stored::Xz, moreStream},
                });
  expectEntries(dir, parseArchive(qvStream),
                {
                    {"0", "HalvorinLaunch", "6", Stored::Raw, "launch"},
                    {"1", "lib", "", Stored::Raw, ""},
                    {"0", "lib/q.jar", "4", Stored::Raw, "QJAR"},
                });
  const SignedStream qvSigned = splitSigned(qvStream);
  EXPECT_EQ(verifyCovered(qvSigned.covered, qvSigned.hex, 2048), 1);
  // parseArchive only writes its hex output when it meets a SignatureBlock, so the sentinel stays
  // "none" otherwise.
  std::string moreHex = "none";
  expectEntries(dir, parseArchive(moreStream, &moreHex), {{"0", "a.txt", "3", Stored::Raw, "AAA"}});
  EXPECT_EQ(moreHex, "none") << "an archive not marked signed carries no signature";
}

TEST_F(PackerTool, RefusesBadManifests) {
  struct Case {
    const char* name;
    std::string body;
    const char* message;
  };
  // head announces qv_version 1, which asks for 5 tail entries; five gives exactly five file
  // lines.
  const std::string head = std::string("launcher ") + HV_LAUNCHER_PATH + "\nheader qv_version 1\n";
  const std::string five =
      "file lzma64 a.txt\nfile nativesplash.png a.txt\nfile c a.txt\nfile d a.txt\nfile e a.txt\n";
  const Case cases[] = {
      {"too few entries", head + "file a a.txt\n", "announces 5 tail entries but the manifest has 1"},
      {"unknown directive", head + five + "frobnicate x\n", "line 8: unknown directive"},
      {"nested without end", head + five + "nested x.p2.l2\nfile f a.txt\n", "without \"end\""},
      {"missing source", head + "file a nothere\n", "cannot open"},
      {"signed without key", head + "tree x.p2.l2 qvtree signed\n", "needs a sign-key"},
      {"key without a pair", head + "sign-key 1024\n", "sign-key is 2048, 4096, extracttest or the path"},
      {"key path without files", head + "sign-key keys/nothere\n", "no key pair"},
      {"splash not second", head + "file lzma64 a.txt\nfile splash.png a.txt\nfile c a.txt\n"
                                  "file d a.txt\nfile e a.txt\n",
       "tail entry 2 must be nativesplash.png, not splash.png"},
      {"dir as tail entries", head + "dir qvtree\n", "use tree or nested"},
      {"unknown header key", head + "header colour red\n", "unknown header key colour"},
  };
  for (const auto& c : cases) {
    const ToolRun run = runTool("installer " + manifest(c.body) + " -o '" + (dir / "out") + "'");
    // A refused manifest exits with 1 and its message appears in the combined output.
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.name << ": " << run.output;
  }
  // Running with no arguments exits with 2, apart from the 1 of a refused manifest.
  EXPECT_EQ(runTool("").status, 2);
}

// The fixture's files are combined with a parameter naming the compression form.
class PackerToolCompression : public PackerTool, public testing::WithParamInterface<const char*> {};

TEST_P(PackerToolCompression, SignedCompressedArchive) {
  // "dir qvtree top" copies the tree's contents under top without nesting an archive, so they
  // appear as plain entries in the archive itself.
  const std::string m = manifest(std::string("compress ") + GetParam() +
                                 "\nsign-key 4096\nsign\nfolder top\ndir qvtree top\nfile top/a.txt a.txt\n"
                                 "pack200 top/p.jar a.txt\n");
  const ToolRun run = runTool("archive " + m + " -o '" + (dir / "jre.xz") + "'");
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string stream = unxz(dir, readFileBytes(dir / "jre.xz"), "xz");
  const XzBlocks found = listXzBlocks(dir / "jre.xz");
  // The small archive fits in one block in either form; only xz-blocks writes both sizes into the
  // block header.
  EXPECT_EQ(1u, found.blocks);
  EXPECT_EQ(std::string(GetParam()) == "xz-blocks" ? 1u : 0u, found.sized);
  const SignedStream whole = splitSigned(stream);
  EXPECT_EQ(verifyCovered(whole.covered, whole.hex, 4096), 1);
  // The folder line gives the single "top" entry; the dir contents follow without a second one.
  expectEntries(dir, parseArchive(stream),
                {
                    {"1", "top", "", Stored::Raw, ""},
                    {"0", "top/HalvorinLaunch", "6", Stored::Raw, "launch"},
                    {"1", "top/lib", "", Stored::Raw, ""},
                    {"0", "top/lib/q.jar", "4", Stored::Raw, "QJAR"},
                    {"0", "top/a.txt", "3", Stored::Raw, "AAA"},
                    {"2", "top/p.jar", "*", Stored::Pack200, "AAA"},
                });
}

// xz-blocks: the form "xz -T0" writes, whose blocks the launcher decodes on several threads.
INSTANTIATE_TEST_SUITE_P(Forms, PackerToolCompression, testing::Values("xz", "xz-blocks"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           // Test names become OneBlock and InBlocks rather than the parameter
                           // text.
                           return std::string(info.param) == "xz" ? std::string("OneBlock")
                                                                  : std::string("InBlocks");
                         });

// A key pair of one's own, named by its path prefix (relative to the manifest's folder),
// signs, and its public half becomes the header's key.
TEST_F(PackerTool, KeyPairByPath) {
  // The committed 4096-bit pair is copied as keys/own_public.hex and keys/own_private.hex, and
  // "sign-key keys/own" names it by that prefix.
  fs::create_directories(dir / "keys");
  for (const char* kind : {"public", "private"})
    fs::copy_file(Signer_dataPath((std::string("rsa4096_") + kind + ".hex").c_str()),
                  dir / (std::string("keys/own_") + kind + ".hex"));
  ToolRun run = runTool("archive " + manifest("compress xz\nsign-key keys/own\nsign\nfile a.txt a.txt\n") +
                        " -o '" + (dir / "a.xz") + "'");
  ASSERT_EQ(run.status, 0) << run.output;
  const SignedStream whole = splitSigned(unxz(dir, readFileBytes(dir / "a.xz"), "xz"));
  EXPECT_EQ(verifyCovered(whole.covered, whole.hex, 4096), 1);

  run = runTool("installer " +
                manifest(std::string("launcher ") + HV_LAUNCHER_PATH +
                         "\nsign-key keys/own\nheader qv_version 1\nfile lzma64 a.txt\n"
                         "file nativesplash.png a.txt\ntree c.p2.l2 qvtree signed\nfile d a.txt\nfile e a.txt\n") +
                " -o '" + (dir / "out") + "'");
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string image = readFileBytes(dir / "out");
  StreamValues tv(image, scanForMarker(image, tailMarker()) + TAIL_MARKER_SIZE);
  // Position 5 of the header is the public key, which must be the 4096-bit pair's hex.
  EXPECT_EQ(readHeader(tv)[5], Signer_publicKeyHex(4096));
}

TEST_F(PackerTool, LaunchAndLsoFiles) {
  // Options not given keep their defaults in the expected file.
  ToolRun run = runTool("launch-file '" + (dir / "HalvorinLaunch") +
                        "' --version 5 --class a.Main --app-name demo --jvm-mem 256"
                        " --classpath lib/a.jar --classpath lib/b.jar --extra-arg -x"
                        " --compat-class a.Compat --jvm-option -Dk=v --url-required");
  ASSERT_EQ(run.status, 0) << run.output;
  LaunchFile want;
  want.version = 5;
  want.mainClass = "a.Main";
  want.appName = "demo";
  want.urlRequired = true;
  want.jvmMemMb = 256;
  want.classPath = {"lib/a.jar", "lib/b.jar"};
  want.extraArgs = {"-x"};
  want.compatibilityClass = "a.Compat";
  want.appJvmOptions = {"-Dk=v"};
  // Version 5 writes the JVM options but not the fork flag, so expectLaunchFile expects mustFork
  // to be false.
  expectLaunchFile(readLaunchFile(readFileBytes(dir / "HalvorinLaunch")), want);
  // The quotes keep "-Dx=a b" as one argument, and it must come back as one option with its space.
  run = runTool("lso-file '" + (dir / "lso") + "' -Xmx1g '-Dx=a b'");
  ASSERT_EQ(run.status, 0) << run.output;
  StreamValues lso(readFileBytes(dir / "lso"));
  EXPECT_EQ(lso.list(), (std::vector<std::string>{"-Xmx1g", "-Dx=a b"}));
  EXPECT_TRUE(lso.atEnd());
  // A memory size that is not a number is refused with exit status 1.
  EXPECT_EQ(runTool("launch-file '" + (dir / "x") + "' --jvm-mem lots").status, 1);
}

}  // namespace
