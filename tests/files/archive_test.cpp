// Archives and compressed files are read member by member in memory, within
// the size bound; the archives are made by Python's zipfile and tarfile, as
// a corpus's packer makes them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "error.hpp"
#include "files/archive.hpp"
#include "support/run_tool.hpp"
#include "support/smf_writer.hpp"

using testing::HasSubstr;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Runs a Python script in `dir`; the test fails where it does.
void python(const std::string& dir, const std::string& script) {
    write_file(dir + "/make.py", script);
    std::string cmd = "cd '" + dir + "' && python3 make.py";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << script;
}

struct Got {
    std::string name;
    std::size_t size;
    std::string failure;
};

// The listing's members, each read through one cursor in archive order;
// the listing's failure into `error`.
std::vector<Got> read_all(const std::string& path, std::uint64_t bound, std::string* error = nullptr) {
    tactrel::ArchiveListing listing = tactrel::list_archive(path, bound);
    if (error) *error = listing.failure;
    EXPECT_TRUE(error || listing.failure.empty()) << listing.failure;
    tactrel::ArchiveCursor cursor(path);
    std::vector<Got> got;
    for (const tactrel::ArchiveEntry& e : listing.members) {
        std::string name(listing.name(e));
        tactrel::ArchiveMember m = cursor.read(name, e.index, name, bound);
        got.push_back({name, m.bytes.size(), m.failure});
    }
    return got;
}

}  // namespace

TEST(ArchiveNames, TellArchivesFromCompressedFiles) {
    struct Case {
        std::string name;
        bool archive, compressed;  // and a MIDI name: neither
    } cases[] = {
        {"corpus.zip", true, false},  {"corpus.TAR.GZ", true, false}, {"corpus.tgz", true, false},
        {"c.tar.bz2", true, false},   {"c.tbz2", true, false},        {"c.tar.xz", true, false},
        {"c.txz", true, false},       {"c.tar", true, false},         {"song.mid.gz", false, true},
        {"song.MID.xz", false, true}, {"song.kar.bz2", false, true},  {"notes.txt.gz", false, false},
        {"song.mid", false, false},   {"zip", false, false},          {".gz", false, false},
        {"song.smf.gz", false, true}, {"c.mid.tar.gz", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tactrel::is_archive_name(c.name), c.archive);
        EXPECT_EQ(tactrel::is_compressed_midi_name(c.name), c.compressed);
    }
}

TEST(Archive, ReadsTheMidiMembersOfEveryFormInArchiveOrder) {
    TempDir dir;
    using namespace smfw;
    const Bytes piece = smf(0, 96, {track({
        ev(0, note_on(0, 60, 90)),  // C4
        ev(96, note_off(0, 60)),
        ev(0, end_of_track()),
    })});
    write_file(dir.path + "/piece.mid", piece);
    python(dir.path, R"(
import gzip, io, tarfile, zipfile
piece = open('piece.mid', 'rb').read()
members = [('a.mid', piece), ('notes.txt', b'not music'), ('sub/b.kar', piece),
           ('inner.zip', b'PK\x03\x04'), ('c.mid.gz', gzip.compress(piece))]
with zipfile.ZipFile('corpus.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    for n, b in members: z.writestr(n, b)
for mode, name in [('w', 'corpus.tar'), ('w:gz', 'corpus.tgz'), ('w:bz2', 'corpus.tar.bz2'), ('w:xz', 'corpus.tar.xz')]:
    with tarfile.open(name, mode) as t:
        d = tarfile.TarInfo('sub'); d.type = tarfile.DIRTYPE; t.addfile(d)
        for n, b in members:
            i = tarfile.TarInfo(n); i.size = len(b); t.addfile(i, io.BytesIO(b))
)");
    for (std::string name : {"corpus.zip", "corpus.tar", "corpus.tgz", "corpus.tar.bz2", "corpus.tar.xz"}) {
        SCOPED_TRACE(name);
        std::vector<Got> got = read_all(dir.path + "/" + name, tactrel::default_max_file_bytes);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].name, "a.mid");
        EXPECT_EQ(got[1].name, "sub/b.kar");
        EXPECT_EQ(got[2].name, "c.mid.gz");
        for (const Got& g : got) {
            EXPECT_EQ(g.size, piece.size()) << g.name;  // the .gz member inflated
            EXPECT_EQ(g.failure, "") << g.name;
        }
        // The archive inside is counted, never opened; a cursor asked for an
        // earlier member than its last reads the archive again from its start.
        tactrel::ArchiveListing listing = tactrel::list_archive(dir.path + "/" + name, 1 << 20);
        EXPECT_EQ(listing.archives_inside, 1u);
        tactrel::ArchiveCursor cursor(dir.path + "/" + name);
        for (auto e = listing.members.rbegin(); e != listing.members.rend(); ++e) {
            std::string_view n = listing.name(*e);
            tactrel::ArchiveMember m = cursor.read(n, e->index, n, 1 << 20);
            EXPECT_EQ(m.failure, "") << n;
            EXPECT_EQ(m.bytes, piece) << n;
        }
        EXPECT_THAT(cursor.read("a.mid", 99, "a.mid", 1 << 20).failure, HasSubstr("a.mid: the archive ends before it"));
    }
}

// Only a member that is a regular file is read as one, whatever its name: a
// hard link is read as its target, a symbolic link, a pipe or a device
// named song.mid is never read, and a folder is no member at all, in a tar
// or a zip.
TEST(Archive, OnlyRegularMembersAreFiles) {
    TempDir dir;
    python(dir.path, R"(
import io, stat, tarfile, zipfile
piece = b'MThd' + bytes(10)
with tarfile.open('kinds.tar', 'w') as t:
    i = tarfile.TarInfo('real.mid'); i.size = len(piece); t.addfile(i, io.BytesIO(piece))
    for name, kind in [('link.mid', tarfile.SYMTYPE), ('hard.mid', tarfile.LNKTYPE), ('folder.mid', tarfile.DIRTYPE),
                       ('pipe.mid', tarfile.FIFOTYPE), ('device.mid', tarfile.CHRTYPE)]:
        i = tarfile.TarInfo(name); i.type = kind
        if kind in (tarfile.SYMTYPE, tarfile.LNKTYPE): i.linkname = 'real.mid'
        t.addfile(i)
with zipfile.ZipFile('kinds.zip', 'w') as z:
    z.writestr('real.mid', piece)
    i = zipfile.ZipInfo('link.mid'); i.create_system = 3; i.external_attr = (stat.S_IFLNK | 0o777) << 16
    z.writestr(i, 'real.mid')
    z.writestr(zipfile.ZipInfo('folder.mid/'), '')
)");
    for (std::string name : {"kinds.tar", "kinds.zip"}) {
        SCOPED_TRACE(name);
        using tactrel::MemberKind;
        tactrel::ArchiveListing listing = tactrel::list_archive(dir.path + "/" + name, 1 << 20);
        std::vector<std::pair<std::string, MemberKind>> members;
        for (const tactrel::ArchiveEntry& e : listing.members) members.emplace_back(listing.name(e), e.kind);
        std::vector<std::pair<std::string, MemberKind>> expected = {{"real.mid", MemberKind::file},
                                                                    {"link.mid", MemberKind::symbolic_link}};
        if (name == "kinds.tar") {
            expected.insert(expected.end(), {{"hard.mid", MemberKind::hard_link},
                                             {"pipe.mid", MemberKind::fifo},
                                             {"device.mid", MemberKind::device}});
        }
        EXPECT_EQ(members, expected);
    }
}

TEST(Archive, AMemberPastTheBoundFailsAloneAndABombCostsNoMoreThanTheBound) {
    TempDir dir;
    python(dir.path, R"(
import gzip, io, tarfile, zipfile
big = b'\0' * 5000
with zipfile.ZipFile('big.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('big.mid', big); z.writestr('small.mid', b'MThd')
with tarfile.open('big.tgz', 'w:gz') as t:
    for n, b in [('big.mid', big), ('small.mid', b'MThd')]:
        i = tarfile.TarInfo(n); i.size = len(b); t.addfile(i, io.BytesIO(b))
with open('bomb.mid.gz', 'wb') as f:
    z = gzip.GzipFile(fileobj=f, mode='wb')
    for _ in range(64): z.write(b'\0' * (1 << 20))
    z.close()
open('plain.mid.gz', 'wb').write(b'MThd, not compressed')
)");
    // 1. In a zip the next member is reached without inflating the big one.
    std::vector<Got> zip = read_all(dir.path + "/big.zip", 4096);
    ASSERT_EQ(zip.size(), 2u);
    EXPECT_THAT(zip[0].failure, HasSubstr("larger than 4096 bytes once decompressed"));
    EXPECT_EQ(zip[0].size, 0u);
    EXPECT_EQ(zip[1].failure, "");
    // 2. In a compressed tar, reaching it would cost the inflation the bound
    //    is there to spare: the archive stops there, and says so.
    std::string error;
    std::vector<Got> tgz = read_all(dir.path + "/big.tgz", 4096, &error);
    ASSERT_EQ(tgz.size(), 1u);
    EXPECT_THAT(tgz[0].failure, HasSubstr("larger than 4096 bytes"));
    EXPECT_THAT(error, HasSubstr("big.tgz past big.mid"));
    // 3. A 64 MB bomb against a 1 MB bound; a .gz that is no compressed data.
    EXPECT_THAT([&] { tactrel::read_compressed_file(dir.path + "/bomb.mid.gz", 1 << 20); },
                ThrowsMessage<tactrel::Error>(HasSubstr("larger than 1 MB once decompressed")));
    EXPECT_EQ(tactrel::read_compressed_file(dir.path + "/bomb.mid.gz", 64 << 20).size(), std::size_t{64} << 20);
    EXPECT_THAT([&] { tactrel::read_compressed_file(dir.path + "/plain.mid.gz", 1 << 20); },
                ThrowsMessage<tactrel::Error>(HasSubstr("not gzip, bzip2 or xz data")));
}

TEST(Archive, ATruncatedArchiveGivesTheMembersBeforeTheBreakThenFails) {
    TempDir dir;
    python(dir.path, R"(
import io, os, tarfile
with tarfile.open('whole.tgz', 'w:gz') as t:
    for k in range(3):
        b = os.urandom(300000)
        i = tarfile.TarInfo('m%d.mid' % k); i.size = len(b); t.addfile(i, io.BytesIO(b))
data = open('whole.tgz', 'rb').read()
open('cut.tgz', 'wb').write(data[:len(data) * 2 // 3])
open('none.zip', 'wb').write(b'this is no archive')
)");
    std::string error;
    std::vector<Got> got = read_all(dir.path + "/cut.tgz", tactrel::default_max_file_bytes, &error);
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0].name, "m0.mid");
    EXPECT_EQ(got[0].failure, "");
    EXPECT_THAT(error, HasSubstr("cannot read " + dir.path + "/cut.tgz"));
    EXPECT_THAT([&] { read_all(dir.path + "/none.zip", 1 << 20); },
                ThrowsMessage<tactrel::Error>(HasSubstr("cannot read " + dir.path + "/none.zip")));
}
