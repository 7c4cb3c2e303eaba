// make_corpus <folder>: writes the seeds of all fuzz targets to <folder>/<target>/. The same seeds
// every time, as far as the compressor's output is the same.

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/corpus_maker/disk_maker.h"
#include "fuzz/support/disk_input.h"
#include "fuzz/support/disk_script.h"
#include "host/digest/digest_file_writer.h"
#include "yx/memory_file_system.h"

namespace {

namespace fs = std::filesystem;
using namespace kelm;
using namespace kelm::fuzz;
using Buffer = yx::TBuffer<unsigned char>;
using Seed = std::vector<std::uint8_t>;

void save(fs::path const& folder, std::string const& name, Seed const& seed) {
    fs::create_directories(folder);
    std::ofstream stream(folder / name, std::ios::binary);
    stream.write(reinterpret_cast<char const*>(seed.data()),
                 static_cast<std::streamsize>(seed.size()));
    stream.close();
    if (!stream)
        throw fs::filesystem_error("cannot write", folder / name, std::error_code());
}

Seed toSeed(std::string_view text) {
    return {text.begin(), text.end()};
}

Seed toSeed(Buffer const& buffer) {
    return {buffer.getData(), buffer.getData() + buffer.getUsed()};
}

/// Composes a script.
class Script {
public:
    explicit Script(unsigned int flags) { m_bytes.push_back(static_cast<std::uint8_t>(flags)); }

    Script& add(Operation operation) { return addNumber(static_cast<unsigned int>(operation), 1); }

    Script& addRange(Operation operation, unsigned int position, unsigned int sizeBytes) {
        return add(operation).addNumber(position, 3).addNumber(sizeBytes, 2);
    }

    Script& addGrain(Operation operation, unsigned int index) {
        return add(operation).addNumber(index, 2);
    }

    Script& addNumber(unsigned int value, int sizeBytes) {
        for (int i = 0; i < sizeBytes; ++i)
            m_bytes.push_back(static_cast<std::uint8_t>(value >> 8 * i));
        return *this;
    }

    std::vector<std::uint8_t> const& bytes() const { return m_bytes; }

private:
    std::vector<std::uint8_t> m_bytes;
};

// The first byte of a write's content: zeros, one byte again and again, noise.
constexpr unsigned int kZeros = 0;
constexpr unsigned int kRepeated = 7;
constexpr unsigned int kNoise = 0x93;

std::vector<std::uint8_t> readingScript() {
    return Script(0)
        .addRange(Operation::Read, 0, 20000)
        .addGrain(Operation::ReadPrepared, 1)
        .addGrain(Operation::AskWritten, 1)
        .add(Operation::GatherSpaceInfo)
        .add(Operation::Map)
        .add(Operation::Check)
        .addRange(Operation::Read, 7000, 9000)
        .bytes();
}

std::vector<std::uint8_t> writingScript() {
    return Script(ScriptFlag::Write | ScriptFlag::Model)
        .addRange(Operation::Write, 1000, 600)
        .addNumber(kNoise, 1)
        .addRange(Operation::Write, 5000, 9000)
        .addNumber(kRepeated, 1)
        .add(Operation::Flush)
        .addRange(Operation::Write, 4000, 6000)
        .addNumber(kNoise, 1)
        .addGrain(Operation::WritePrepared, 3)
        .addNumber(kRepeated, 1)
        .addGrain(Operation::WritePrepared, 4)
        .addNumber(kZeros, 1)
        .add(Operation::Reopen)
        .addRange(Operation::Read, 0, 20000)
        .addRange(Operation::WriteZeros, 3000, 3000)
        .addGrain(Operation::MakeIndependent, 2)
        .addGrain(Operation::MakeIndependent, 5)
        .add(Operation::GatherSpaceInfo)
        .add(Operation::Check)
        .bytes();
}

std::vector<std::uint8_t> oddScript() {
    constexpr unsigned int kParentPath = 0x612f2e2e; // "../a"
    return Script(ScriptFlag::Write)
        .addGrain(Operation::WriteBadPrepared, 2)
        .addNumber(12, 1)
        .addNumber(0xFFFFFFFF, 4)
        .addNumber(0, 4)
        .addNumber(4, 4)
        .addGrain(Operation::ReadPrepared, 2)
        .add(Operation::ChangeParent)
        .addNumber(4, 1)
        .addNumber(kParentPath, 4)
        .addRange(Operation::Write, 0, 65535)
        .addNumber(kNoise, 1)
        .add(Operation::Reopen)
        .add(Operation::Check)
        .bytes();
}

void saveDisks(fs::path const& folder) {
    for (MadeDisk const& disk : makeDisks()) {
        DiskInput input;
        for (MadeFile const& file : disk.files)
            input.addFile(file.nameIndex, file.content);
        input.script = readingScript();
        save(folder, disk.name + "-read", input.serialize());
        input.script = writingScript();
        save(folder, disk.name + "-write", input.serialize());
        input.script = oddScript();
        save(folder, disk.name + "-odd", input.serialize());
    }
}

/// Another content of the main file: its text with one name in the place of another.
Buffer renameIn(Buffer const& content, std::string const& from, std::string const& to) {
    std::string text(reinterpret_cast<char const*>(content.getData()),
                     static_cast<std::size_t>(content.getUsed()));
    std::size_t const at = text.find(from);
    if (at == std::string::npos)
        throw std::logic_error("a disk does not name " + from);
    text.replace(at, from.size(), to);
    return toBuffer({reinterpret_cast<std::uint8_t const*>(text.data()), text.size()});
}

/// Disks in files of their own whose texts name a file outside of their folder.
void saveStrangers(fs::path const& folder) {
    for (MadeDisk const& disk : makeDisks()) {
        if (disk.name != "split" && disk.name != "on-demand")
            continue;
        for (std::string const target :
             {"../canary/disk-s001.vmdk", "../canary/made.vmdk", "mem:///disks-canary/disk.vmdk"}) {
            DiskInput input;
            for (MadeFile const& file : disk.files) {
                input.addFile(file.nameIndex, file.nameIndex == 0
                                                  ? renameIn(file.content, "disk-s002.vmdk", target)
                                                  : file.content);
            }
            std::string const name = fs::path(target).parent_path().filename().string() + "-" +
                                     fs::path(target).stem().string();
            input.script = writingScript();
            save(folder, "stranger-" + disk.name + "-" + name + "-write", input.serialize());
            input.script = oddScript();
            save(folder, "stranger-" + disk.name + "-" + name + "-odd", input.serialize());
        }
    }
}

void saveHeaders(fs::path const& folder) {
    constexpr int kMaxSeedBytes = 12000;
    for (MadeDisk const& disk : makeDisks()) {
        for (MadeFile const& file : disk.files) {
            Buffer content = file.content;
            bool const isExtent = content.getData()[0] != '#';
            content.setUsed(std::min(content.getUsed(), kMaxSeedBytes));
            if (isExtent && file.nameIndex <= 1)
                save(folder, disk.name, toSeed(content));
        }
    }
}

void saveDescriptors(fs::path const& folder) {
    for (MadeDisk const& disk : makeDisks())
        save(folder, disk.name, toSeed(disk.descriptorText));
    save(folder, "latin-1",
         toSeed("# Disk DescriptorFile\r\nversion=1\r\nencoding=\"ISO-8859-1\"\r\n"
                "CID=fffffffe\r\nparentCID=ffffffff\r\ncreateType=\"twoGbMaxExtentSparse\"\r\n\r\n"
                "# Extent description\r\nRW 16 SPARSE \"\xe4.vmdk\"\r\nRW 8 ZERO\r\n"
                "RDONLY 8 FLAT \"b=c.vmdk\" 128\r\n\r\nddb.geometry.heads = \"16\"\r\n"));
    save(folder, "unknown-encoding", toSeed("encoding=\"windows-1252\"\nCID=1\nkey = \"\x80\"\n"));
    save(folder, "bad-utf-8", toSeed("encoding=utf8\nCID=1\nname=\xc3\x28\n"));
    save(folder, "quotes", toSeed("a=\"\nb=\"\"\nc=\"x\"y\"\n  d = e=f \nmy key=1\n#\n\n\n"));
}

void saveReferences(fs::path const& folder) {
    constexpr std::string_view kSeeds[] = {
        "file:///disks/\na.vmdk",
        "file:///disks/child\n../parent%20disk.vmdk",
        "file:///disks/\nsub\\..\\a b.vmdk",
        "file:///disks/\nC:\\disks\\a.vmdk",
        "file:///disks/\nC:a.vmdk",
        "file:///disks/\n\\\\server\\share\\a.vmdk",
        "file:///disks/\n\\\\?\\UNC\\server\\share\\x\\..\\a.vmdk",
        "file:///disks/\n\\\\?\\C:\\x\\.\\a.vmdk",
        "http://user:word@Host.example:8080/a/b?q=1#f\n//other/c?d",
        "https://[2001:db8::1]:443/%7euser/\n?x",
        "file://localhost/a//b/../c.tar.gz\n:a.vmdk",
        "relative/folder/\nsub/a:b.vmdk",
        "mem:///\n%c3%a4%2F.vmdk",
        "../..\n/disks/\xc3\xa4.vmdk",
    };
    int number = 0;
    for (std::string_view const seed : kSeeds)
        save(folder, "seed-" + std::to_string(++number), toSeed(seed));
}

void savePaths(fs::path const& folder) {
    constexpr std::string_view kSeeds[] = {
        "/disks\na.vmdk",
        "/\n/a//b/./c/../d/",
        "a/b\n../../../c",
        "/a\n..",
        "C:\\disks\n..\\a.vmdk",
        "c:\nx\\.\\y",
        "C:/\n\\\\server\\share\\a\\..\\b",
        "\\\\?\\C:\\\n\\\\?\\C:\\a\\..\\b/c",
        "\\\\?\\UNC\\server\\share\\\n\\\\.\\PhysicalDrive0",
        "\\rooted\nname. .\\other...",
        ".\n.",
        "..\n..\\a/b",
    };
    int number = 0;
    for (std::string_view const seed : kSeeds)
        save(folder, "seed-" + std::to_string(++number), toSeed(seed));
}

void saveGrains(fs::path const& folder) {
    for (MadeRecord const& record : makeRecords())
        save(folder, record.name, record.input);
}

/// Digest files of `grains`, each behind the bytes that say what is to be put right in it.
void saveDigests(fs::path const& folder, std::string const& name,
                 std::vector<__int64> const& grains) {
    yx::P<yx::CMemoryFileSystem> const files = yx::makeObject<yx::CMemoryFileSystem>();
    yx::CURI const uri("mem:///disk.vmdk.digests");
    host::DigestFileWriter writer(files.get(), uri, {});
    for (__int64 const grain : grains) {
        host::Digest digest;
        digest.fill(static_cast<unsigned char>(grain));
        writer.add(grain, digest);
    }
    host::DigestHeader header;
    header.diskSizeBytes = __int64{40000} << 16;
    header.imageSizeBytes = header.diskSizeBytes - 1;
    header.grainSizeBytes = 1 << 16;
    header.contentID = 1;
    header.imageDigest = host::Digest{1};
    writer.finish(header);
    for (unsigned int how = 0; how <= 3; ++how) {
        Seed seed{static_cast<std::uint8_t>(how)};
        Seed const file = toSeed(files->getFile(uri));
        seed.insert(seed.end(), file.begin(), file.end());
        save(folder, name + "-" + std::to_string(how), seed);
    }
}

void saveDigests(fs::path const& folder) {
    saveDigests(folder, "empty", {});
    saveDigests(folder, "one-section", {0, 7, 16383});
    saveDigests(folder, "two-sections", {5, 39999});
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus <folder>\n");
        return 2;
    }
    try {
        fs::path const folder = argv[1];
        saveDisks(folder / "disk");
        saveStrangers(folder / "disk");
        saveHeaders(folder / "header");
        saveDescriptors(folder / "descriptor");
        saveReferences(folder / "reference");
        savePaths(folder / "path");
        saveGrains(folder / "grain");
        saveDigests(folder / "digests");
        return 0;
    } catch (std::exception const& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
