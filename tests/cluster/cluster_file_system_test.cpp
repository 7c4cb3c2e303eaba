// What is particular to files of a cluster: their names, and what can be asked of them beyond
// yx::IFileSystem.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/store/store_module.h"
#include "tests/cluster/cluster_backends.h"
#include "tests/support/bytes.h"
#include "tests/support/child_process.h"
#include "tests/support/expect_error.h"
#include "tests/support/temp_directory.h"

namespace cluster_file_system_test {

namespace {

using file_system_backends::Cluster;
using file_system_backends::getClient;
using file_system_backends::getClusterFolder;
using kelm::ceph::CCephFileSystem;
using kelm::host::FileKind;
using test_support::fromText;
using test_support::readFile;
using test_support::sameBytes;
using test_support::throwsIOError;
using test_support::writeAt;
using yx::CIOError;
using yx::CURI;
using yx::IIOStream;

class ClusterFiles : public testing::Test {
protected:
    yx::P<IIOStream> open(CURI const& uri, IIOStream::Access access) {
        return files.openFile(uri, access, nullptr);
    }
    void make(std::string const& name, std::string const& content) {
        writeAt(*open(backend.uri(name), IIOStream::ReadWrite), 0, fromText(content));
    }
    std::string text(std::string const& name) const {
        return backend.uri(name).toString(true).toStdString();
    }

    Cluster backend;
    CCephFileSystem& files = getClient(0);
};

/// Sets a variable of the environment for as long as it lives.
class VariableScope {
public:
    VariableScope(char const* name, std::string const& value) : m_name(name) {
        if (char const* const old = std::getenv(name))
            m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    VariableScope(VariableScope const&) = delete;
    VariableScope& operator=(VariableScope const&) = delete;
    ~VariableScope() {
        if (m_old.empty())
            ::unsetenv(m_name);
        else
            ::setenv(m_name, m_old.c_str(), 1);
    }

private:
    char const* m_name;
    std::string m_old;
};

TEST_F(ClusterFiles, UserAndFileSystemSurviveInTheFolderOfAName) {
    CURI const uri("ceph://writer@disks/a/full.vmdk");
    EXPECT_EQ(uri.getParent(), CURI("ceph://writer@disks/a/"));
    EXPECT_EQ(uri.getParent() << "next.vmdk", CURI("ceph://writer@disks/a/next.vmdk"));
    EXPECT_EQ(CURI("ceph:///a/full.vmdk").getParent(), CURI("ceph:///a/"));
    EXPECT_EQ(CURI("ceph:/a/full.vmdk").getParent(), CURI("ceph:/a/"));
}

TEST_F(ClusterFiles, AllSpellingsOfAFileSystemAreOneFile) {
    make("a", "content");
    VariableScope const arguments("CEPH_ARGS", "--id writer");
    auto const own = yx::makeObject<CCephFileSystem>();
    std::string const path = backend.uri("a").getPath().toStdString();
    for (std::string const start :
         {"ceph:", "ceph://", "CEPH://disks", "ceph://client.writer@", "ceph://writer@disks"}) {
        EXPECT_TRUE(sameBytes(fromText("content"),
                              readFile(*own, CURI(yx::String::fromUTF8(start + path)))))
            << start;
    }
}

TEST_F(ClusterFiles, WhatNamesNoFileOfAClusterIsNotSupported) {
    for (char const* name :
         {"file:///a", "a", "ceph:a", "ceph://writer:password@disks/a", "ceph://disks:6789/a",
          "ceph:/a?x", "ceph:/a#x", "ceph:/a%00", "ceph:/a%2Fb", "ceph:/a%FF"}) {
        CURI const uri(name);
        EXPECT_TRUE(
            throwsIOError(CIOError::NotSupported,
                          "The URI names no file of a cluster (ceph://USER@FILESYSTEM/PATH).",
                          {{"uri", uri.toString(true).toStdString()}},
                          [&] { files.openFile(uri, IIOStream::ReadOnly, nullptr); }));
    }
}

TEST_F(ClusterFiles, ANameThatEndsInASeparatorIsNoFile) {
    make("a", "content");
    CURI const uri(backend.uri("a").toString(true) + "/");
    for (auto const access : {IIOStream::ReadOnly, IIOStream::ReadWrite}) {
        EXPECT_TRUE(throwsIOError(CIOError::AccessDenied, "Cannot open the file: Is a directory",
                                  {{"uri", text("a") + "/"}}, [&] { open(uri, access); }));
    }
    EXPECT_FALSE(files.fileExists(uri));
    EXPECT_TRUE(throwsIOError(CIOError::AccessDenied, "Cannot delete the file: Is a directory",
                              {{"uri", text("a") + "/"}}, [&] { files.deleteFile(uri, true); }));
    EXPECT_TRUE(files.fileExists(backend.uri("a")));
}

TEST_F(ClusterFiles, AFolderIsNoFile) {
    backend.makeFolder("d");
    for (auto const access : {IIOStream::ReadOnly, IIOStream::ReadWrite}) {
        EXPECT_TRUE(throwsIOError(CIOError::AccessDenied, "Cannot open the file: Is a directory",
                                  {{"uri", text("d")}}, [&] { open(backend.uri("d"), access); }));
    }
    EXPECT_FALSE(files.fileExists(backend.uri("d")));
    EXPECT_THROW(files.deleteFile(backend.uri("d"), true), CIOError);
    EXPECT_EQ(files.findStatus(backend.uri("d"), true)->kind, FileKind::Folder);
}

TEST_F(ClusterFiles, SmallReadsAtAllEdgesOfBlocksReadWhatWasWritten) {
    test_support::Bytes const content = test_support::pattern(1000000, 5);
    writeAt(*open(backend.uri("a"), IIOStream::ReadWrite), 0, content);
    auto const stream = getClient(1).openFile(backend.uri("a"), IIOStream::ReadOnly, nullptr);
    for (int const position : {0, 1, 262143, 262144, 262145, 524287, 786431, 786432, 999999}) {
        for (std::size_t const size : {std::size_t{1}, std::size_t{4096}, std::size_t{262143},
                                       std::size_t{262144}, std::size_t{300000}}) {
            std::size_t const left = content.size() - static_cast<std::size_t>(position);
            EXPECT_TRUE(sameBytes(test_support::slice(content, static_cast<std::size_t>(position),
                                                      std::min(size, left)),
                                  test_support::readAt(*stream, position, size)))
                << position << " " << size;
        }
    }
}

TEST_F(ClusterFiles, AReaderSeesWhatAnotherClientWritesIntoABlockThatItHasRead) {
    make("a", std::string(300000, 'a'));
    auto const writer = open(backend.uri("a"), IIOStream::ReadWrite);
    auto const reader = getClient(1).openFile(backend.uri("a"), IIOStream::ReadOnly, nullptr);
    for (int round = 0; round < 20; ++round) {
        std::string const word = "round " + std::to_string(round) + ".";
        writeAt(*writer, 1000, fromText(word));
        EXPECT_TRUE(sameBytes(fromText(word), test_support::readAt(*reader, 1000, word.size())));
        EXPECT_TRUE(sameBytes(fromText("a"), test_support::readAt(*reader, 299999, 5)));
    }
}

TEST_F(ClusterFiles, AFileAsLongAsTheFileSystemAllowsIsNotMadeLonger) {
    // What a new file system allows.
    constexpr long long kMaxBytes = 1LL << 40;
    ASSERT_EQ(files.getMaxFileLengthBytes(backend.uri("a")), kMaxBytes);
    auto const stream = open(backend.uri("a"), IIOStream::ReadWrite);
    EXPECT_TRUE(throwsIOError(CIOError::NoSpace,
                              "Cannot set the length of the file: File too large",
                              {{"uri", text("a")}, {"length", "1099511627777"}},
                              [&] { stream->setLength(kMaxBytes + 1); }));
    EXPECT_TRUE(throwsIOError(
        CIOError::NoSpace, "Cannot set the length of the file: File too large",
        {{"uri", text("a")}, {"length", "1099511627776"}}, [&] { stream->setLength(kMaxBytes); }));
    stream->seek(kMaxBytes - 1);
    EXPECT_TRUE(
        throwsIOError(CIOError::NoSpace, "Cannot write to the file: File too large",
                      {{"uri", text("a")}, {"position", "1099511627775"}, {"bytesToWrite", "2"}},
                      [&] { stream->write("xy", 2, nullptr); }));
    EXPECT_EQ(stream->getLength(), 0);
    stream->setLength(kMaxBytes - 1);
    EXPECT_EQ(stream->getLength(), kMaxBytes - 1);
    stream->write("x", 1, nullptr);
    EXPECT_EQ(stream->getLength(), kMaxBytes);
}

TEST_F(ClusterFiles, AReaderCanReadAndNotWrite) {
    make("a", "content");
    std::string const path = backend.uri("").getPath().toStdString();
    CURI const folder(yx::String::fromUTF8("ceph://reader@disks" + path));
    EXPECT_TRUE(sameBytes(fromText("content"), readFile(files, folder << "a")));
    for (char const* name : {"a", "new"}) {
        CURI const uri = folder << name;
        try {
            open(uri, IIOStream::ReadWrite);
            ADD_FAILURE() << "opened " << uri;
        } catch (CIOError const& error) {
            EXPECT_EQ(error.getIOCode(), CIOError::AccessDenied) << error.what();
        }
    }
    EXPECT_THROW(files.deleteFile(folder << "a", false), CIOError);
    EXPECT_TRUE(files.fileExists(backend.uri("a")));
    EXPECT_FALSE(files.fileExists(backend.uri("new")));
}

TEST_F(ClusterFiles, WhatCannotBeConnectedSaysWhy) {
    struct Case {
        char const* uri;
        CIOError::Code code;
        char const* message;
    };
    for (Case const& one :
         {Case{"ceph://nobody@disks/a", CIOError::AccessDenied,
               "Cannot reach the cluster: it does not know the user, or the key for the user is "
               "missing or wrong (Permission denied)."},
          Case{"ceph://writer@absent/a", CIOError::NotFound,
               "Cannot reach the cluster: it has no file system of that name (No such file or "
               "directory)."},
          Case{"ceph://tenant@disks/a", CIOError::AccessDenied,
               "Cannot reach the cluster: the user may not use the root folder of the file system "
               "(Operation not permitted)."}}) {
        EXPECT_TRUE(throwsIOError(one.code, one.message, {{"uri", one.uri}},
                                  [&] { files.fileExists(CURI(one.uri)); }));
    }
    VariableScope const settings("CEPH_CONF", "/nonexistent/ceph.conf");
    auto const own = yx::makeObject<CCephFileSystem>();
    EXPECT_TRUE(throwsIOError(CIOError::NotFound,
                              "Cannot reach the cluster: its settings (ceph.conf) cannot be read "
                              "(No such file or directory).",
                              {{"uri", "ceph:/a"}}, [&] { own->fileExists(CURI("ceph:/a")); }));
}

TEST_F(ClusterFiles, AClusterThatDoesNotAnswerIsGivenUp) {
    test_support::TempDirectory const directory;
    std::ofstream(directory.path() / "ceph.conf")
        << "[global]\nmon_host = v2:127.0.0.1:1\nclient_mount_timeout = 1\nkeyring = "
        << (getClusterFolder() / "keyring").string() << "\n";
    VariableScope const settings("CEPH_CONF", (directory.path() / "ceph.conf").string());
    auto const own = yx::makeObject<CCephFileSystem>();
    EXPECT_TRUE(throwsIOError(
        CIOError::IOFailure, "Cannot reach the cluster: it does not answer (Connection timed out).",
        {{"uri", "ceph://writer@disks/a"}},
        [&] { own->fileExists(CURI("ceph://writer@disks/a")); }));
}

TEST_F(ClusterFiles, AUserOfOneFolderReachesThatFolderByItsWholePath) {
    CURI const whole("ceph://writer@disks/tenant");
    try {
        files.makeFolder(whole);
    } catch (CIOError const& error) {
        ASSERT_EQ(error.getIOCode(), CIOError::AlreadyExists);
    }
    auto const own = yx::makeObject<CCephFileSystem>();
    CURI const folder("ceph://tenant@disks/tenant/");
    writeAt(*own->openFile(folder << "a", IIOStream::ReadWrite, nullptr), 0, fromText("content"));
    EXPECT_TRUE(sameBytes(fromText("content"), readFile(files, whole << "a")));
    EXPECT_EQ(own->listFolder(folder).size(), 1U);
    own->rename(folder << "a", folder << "b");
    EXPECT_TRUE(sameBytes(fromText("content"), readFile(files, whole << "b")));
    for (char const* name : {"ceph://tenant@disks/b", "ceph://tenant@disks/tenant2/b",
                             "ceph://tenant@disks/tenant/../b"}) {
        EXPECT_TRUE(throwsIOError(CIOError::AccessDenied,
                                  "The user may use /tenant of the file system alone.",
                                  {{"uri", name}}, [&] { own->fileExists(CURI(name)); }));
    }
    own->deleteFile(folder << "b", false);
    EXPECT_FALSE(files.fileExists(whole << "b"));
}

TEST_F(ClusterFiles, OfSeveralWhoMakeAFileOneSucceeds) {
    std::vector<std::thread> threads;
    std::atomic<int> made{0};
    std::atomic<int> refused{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            try {
                getClient(i % 2).createFile(backend.uri("a"));
                ++made;
            } catch (CIOError const& error) {
                refused += error.getIOCode() == CIOError::AlreadyExists ? 1 : 0;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(made, 1);
    EXPECT_EQ(refused, 3);
}

TEST_F(ClusterFiles, AFolderIsListedInOrder) {
    make("b", "1");
    make("a b", "2");
    backend.makeFolder("c");
    std::vector<std::string> names;
    for (auto const& entry : getClient(1).listFolder(backend.uri("")))
        names.push_back(entry.name + (entry.kind == FileKind::Folder ? "/" : ""));
    EXPECT_THAT(names, testing::ElementsAre("a b", "b", "c/"));
    EXPECT_TRUE(throwsIOError(CIOError::NotFound, "Cannot query the file: Not a directory",
                              {{"uri", text("b")}}, [&] { files.listFolder(backend.uri("b")); }));
}

TEST_F(ClusterFiles, AnIdentityBelongsToTheFileAndNotToItsName) {
    make("a", "one");
    make("b", "other");
    auto const stream = open(backend.uri("a"), IIOStream::ReadOnly);
    auto const identity = files.getOpenStatus(*stream).identity;
    EXPECT_THAT(identity.store, testing::MatchesRegex("[0-9a-f-]+/[0-9]+"));
    EXPECT_EQ(getClient(1).findStatus(backend.uri("a"), true)->identity, identity);
    EXPECT_NE(files.findStatus(backend.uri("b"), true)->identity, identity);
    files.rename(backend.uri("a"), backend.uri("c"));
    EXPECT_EQ(files.findStatus(backend.uri("c"), true)->identity, identity);
    files.deleteFile(backend.uri("c"), false);
    make("a", "new");
    EXPECT_EQ(files.getOpenStatus(*stream).identity, identity);
    EXPECT_EQ(files.getOpenStatus(*stream).lengthBytes, 3);
    EXPECT_NE(files.findStatus(backend.uri("a"), true)->identity, identity);
    stream->close();
    EXPECT_TRUE(throwsIOError(CIOError::Closed, "The stream is closed.", {{"uri", text("a")}},
                              [&] { files.getOpenStatus(*stream); }));
}

TEST_F(ClusterFiles, ARenamedFileReplacesAnother) {
    make("a", "new");
    make("b", "old");
    files.rename(backend.uri("a"), backend.uri("b"));
    files.syncFolder(backend.uri(""));
    EXPECT_FALSE(getClient(1).fileExists(backend.uri("a")));
    EXPECT_TRUE(sameBytes(fromText("new"), readFile(getClient(1), backend.uri("b"))));
    EXPECT_TRUE(throwsIOError(
        CIOError::NotFound, "Cannot rename the file: No such file or directory",
        {{"uri", text("a")}}, [&] { files.rename(backend.uri("a"), backend.uri("b")); }));
    CURI const other("ceph://reader@disks/b");
    EXPECT_TRUE(throwsIOError(
        CIOError::NotSupported, "The two names are not in one file system of one user.",
        {{"uri", "ceph://reader@disks/b"}}, [&] { files.rename(backend.uri("b"), other); }));
}

TEST_F(ClusterFiles, FoldersAreMadeAndRemoved) {
    files.makeFolder(backend.uri("d"));
    EXPECT_TRUE(throwsIOError(CIOError::AlreadyExists, "Cannot make the folder: File exists",
                              {{"uri", text("d")}}, [&] { files.makeFolder(backend.uri("d")); }));
    CURI const inner = backend.uri("d") << "a";
    open(inner, IIOStream::ReadWrite);
    EXPECT_THROW(files.removeFolder(backend.uri("d")), CIOError);
    files.deleteFile(inner, false);
    files.removeFolder(backend.uri("d"));
    EXPECT_TRUE(files.listFolder(backend.uri("")).empty());
}

TEST_F(ClusterFiles, AForkedProcessIsToldThatTheConnectionIsNotIts) {
    make("a", "content");
    auto const stream = open(backend.uri("a"), IIOStream::ReadWrite);
    auto const lock = stream->lockRange(0, 1, yx::IStreamBase::Exclusive);
    test_support::ChildProcess child([&](test_support::Line const&) {
        auto const isRefused = [&](std::function<void()> const& action) {
            return static_cast<bool>(
                throwsIOError(CIOError::NotSupported,
                              "The connection to the cluster belongs to the process that this one "
                              "was forked from.",
                              {{"uri", text("a")}}, action));
        };
        bool const all = isRefused([&] { files.fileExists(backend.uri("a")); }) &&
                         isRefused([&] { open(backend.uri("a"), IIOStream::ReadOnly); }) &&
                         isRefused([&] { stream->getLength(); }) &&
                         isRefused([&] { stream->write("x", 1, nullptr); }) &&
                         isRefused([&] { stream->lockRange(5, 1, yx::IStreamBase::Shared); });
        stream->close();
        auto const own = yx::makeObject<CCephFileSystem>();
        bool const another = isRefused([&] { own->fileExists(backend.uri("a")); });
        return all && another ? 0 : 1;
    });
    EXPECT_EQ(child.wait(), 0);
    EXPECT_THROW(getClient(1)
                     .openFile(backend.uri("a"), IIOStream::ReadWrite, nullptr)
                     ->lockRange(0, 1, yx::IStreamBase::Shared),
                 CIOError);
}

TEST(ClusterModule, MakesAStoreForItsSchemeAlone) {
    void* const module = ::dlopen(KELM_CEPH_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    auto const make =
        reinterpret_cast<kelm_make_store_function>(::dlsym(module, "kelm_make_store"));
    ASSERT_NE(make, nullptr);
    EXPECT_EQ(make(kelm_store_contract + 1, "ceph"), nullptr);
    EXPECT_EQ(make(kelm_store_contract, "s3"), nullptr);
    EXPECT_EQ(make(kelm_store_contract, nullptr), nullptr);
    auto const files = yx::P<kelm::host::IStore>::adopt(make(kelm_store_contract, "ceph"));
    ASSERT_TRUE(files);
    Cluster const backend;
    writeAt(*files->openFile(backend.uri("a"), IIOStream::ReadWrite, nullptr), 0, fromText("x"));
    EXPECT_TRUE(sameBytes(fromText("x"), readFile(getClient(0), backend.uri("a"))));
    EXPECT_EQ(files->listFolder(backend.uri("")).size(), 1U);
}

} // namespace

} // namespace cluster_file_system_test
