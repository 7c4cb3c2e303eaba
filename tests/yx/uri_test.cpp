#include "yx/uri.h"

#include <set>
#include <sstream>
#include <unordered_set>

#include <gtest/gtest.h>

#include "tests/support/expect_error.h"
#include "yx/error.h"

namespace {

using test_support::throwsError;
using test_support::throwsInvalidArg;
using yx::CURI;
using yx::String;
using OptRef = yx::TConstOptRef<String>;

/// "-" for an absent part, else the part in quotation marks.
std::string show(OptRef const& part) {
    return part ? "'" + part->toStdString() + "'" : "-";
}

/// All parts: scheme, user name, authentication information, host, port, path, query, fragment.
std::string showParts(CURI const& uri) {
    return "'" + uri.getScheme().toStdString() + "' " + show(uri.getUserNameOptRef()) + " " +
           show(uri.getUserAuthInfoOptRef()) + " " + show(uri.getHostOptRef()) + " " +
           std::to_string(uri.getPort()) + " '" + uri.getPath().toStdString() + "' " +
           show(uri.getEscapedUnicodeQueryOptRef()) + " " + show(uri.getFragmentOptRef());
}

CURI fromParts(char const* scheme, char const* path, OptRef const& host = {}) {
    return CURI(scheme, path, {}, {}, host, -1, {}, {});
}

std::string text(CURI const& uri) {
    return uri.toString(true).toStdString();
}

TEST(URI, EmptyOneHasNoParts) {
    CURI const uri;
    EXPECT_EQ("'' - - - -1 '' - -", showParts(uri));
    EXPECT_EQ("", text(uri));
    EXPECT_TRUE(uri.isEmpty());
    EXPECT_FALSE(uri.isAbsolute());
    EXPECT_TRUE(CURI("").isEmpty());
    EXPECT_TRUE(uri == CURI(""));
}

TEST(URI, IsNotEmptyWithAnyPart) {
    for (char const* uri : {"a", "/", "file:", "//", "?", "#"})
        EXPECT_FALSE(CURI(uri).isEmpty()) << uri;
}

TEST(URI, IsParsedIntoItsParts) {
    struct Case {
        char const* text;
        char const* parts;
    };
    constexpr Case kCases[] = {
        {"file:///d/a.vmdk", "'file' - - '' -1 '/d/a.vmdk' - -"},
        {"file:/d/a.vmdk", "'file' - - - -1 '/d/a.vmdk' - -"},
        {"file://server/share/a", "'file' - - 'server' -1 '/share/a' - -"},
        {"FILE:///D/A", "'FILE' - - '' -1 '/D/A' - -"},
        {"http://h", "'http' - - 'h' -1 '' - -"},
        {"http://h?q", "'http' - - 'h' -1 '' 'q' -"},
        {"http://h#f", "'http' - - 'h' -1 '' - 'f'"},
        {"http://u:p@h:8080/a/b?x=1&y=2#f", "'http' 'u' 'p' 'h' 8080 '/a/b' 'x=1&y=2' 'f'"},
        {"http://u@h", "'http' 'u' - 'h' -1 '' - -"},
        {"http://@h", "'http' '' - 'h' -1 '' - -"},
        {"http://u:@h", "'http' 'u' '' 'h' -1 '' - -"},
        {"http://:p@h", "'http' '' 'p' 'h' -1 '' - -"},
        {"http://u:p:q@h", "'http' 'u' 'p:q' 'h' -1 '' - -"},
        {"http://a@b@h", "'http' 'a@b' - 'h' -1 '' - -"},
        {"http://u%40x:p%3A%2F@h", "'http' 'u@x' 'p:/' 'h' -1 '' - -"},
        {"http://h:", "'http' - - 'h' -1 '' - -"},
        {"http://h:0", "'http' - - 'h' 0 '' - -"},
        {"http://h:00080/", "'http' - - 'h' 80 '/' - -"},
        {"http://h:65535/", "'http' - - 'h' 65535 '/' - -"},
        {"http://:80/", "'http' - - '' 80 '/' - -"},
        {"http://[::1]:80/", "'http' - - '[::1]' 80 '/' - -"},
        {"http://[2001:db8::7]", "'http' - - '[2001:db8::7]' -1 '' - -"},
        {"http://[v1.fe80::a+en1]/", "'http' - - '[v1.fe80::a+en1]' -1 '/' - -"},
        {"http://%C3%A4/", "'http' - - '\xC3\xA4' -1 '/' - -"},
        {"//h/p", "'' - - 'h' -1 '/p' - -"},
        {"///p", "'' - - '' -1 '/p' - -"},
        {"/p", "'' - - - -1 '/p' - -"},
        {"p/q", "'' - - - -1 'p/q' - -"},
        {"?q", "'' - - - -1 '' 'q' -"},
        {"#f", "'' - - - -1 '' - 'f'"},
        {"?", "'' - - - -1 '' '' -"},
        {"#", "'' - - - -1 '' - ''"},
        {"a?b?c/d#e?f#g", "'' - - - -1 'a' 'b?c/d' 'e?f#g'"},
        {"mailto:a@b.c", "'mailto' - - - -1 'a@b.c' - -"},
        {"urn:a:b", "'urn' - - - -1 'a:b' - -"},
        {"a+b-c.d1:x", "'a+b-c.d1' - - - -1 'x' - -"},
        {"C:a.vmdk", "'C' - - - -1 'a.vmdk' - -"},
        {"C:", "'C' - - - -1 '' - -"},
        {"a/b:c", "'' - - - -1 'a/b:c' - -"},
        {"?a:b", "'' - - - -1 '' 'a:b' -"},
        // A colon without a valid scheme before it belongs to the path.
        {":a.vmdk", "'' - - - -1 '%3Aa.vmdk' - -"},
        {"1:2", "'' - - - -1 '1%3A2' - -"},
        {"my disk:1/b:2", "'' - - - -1 'my%20disk%3A1/b:2' - -"},
        // What may not stand in a URI is escaped, what is escaped stays so.
        {"file:///a b/\xC3\xA4\\x", "'file' - - '' -1 '/a%20b/%C3%A4%5Cx' - -"},
        {"file:///a%20b%2fc%41", "'file' - - '' -1 '/a%20b%2fc%41' - -"},
        {"/a\"<>^`{|}[]", "'' - - - -1 '/a%22%3C%3E%5E%60%7B%7C%7D%5B%5D' - -"},
        {"/a?b c\xC3\xA4[]", "'' - - - -1 '/a' 'b%20c%C3%A4%5B%5D' -"},
        {"/a#b%20c\xC3\xA4", "'' - - - -1 '/a' - 'b c\xC3\xA4'"},
        {"/!$&'()*+,;=:@-._~", "'' - - - -1 '/!$&'()*+,;=:@-._~' - -"},
    };
    for (Case const& c : kCases)
        EXPECT_EQ(c.parts, showParts(CURI(c.text))) << c.text;
}

TEST(URI, RefusesBadText) {
    for (char const* bad : {"%",
                            "a%",
                            "a%2",
                            "a%zz",
                            "a%2gb",
                            "100%.vmdk",
                            "?%",
                            "?%4",
                            "#%",
                            "#%x1",
                            "http://h%/",
                            "http://%4/",
                            "http://u%@h/",
                            "http://u:%@h/",
                            "http://h:a/",
                            "http://h:-1/",
                            "http://h:+1/",
                            "http://h: 1/",
                            "http://h:1a/",
                            "http://h:65536/",
                            "http://h:99999999999999999999/",
                            "http://h:80:80/",
                            "http://[::1/",
                            "http://[/",
                            "http://[]/",
                            "http://[::1]x/",
                            "http://[a%20]/",
                            "http://[a b]/"}) {
        EXPECT_TRUE(throwsError("Invalid URI: '" + std::string(bad) + "'", {}, [&] { CURI{bad}; }));
    }
}

TEST(URI, TextComesBackFromItsParts) {
    for (char const* uri : {"file:///d/a.vmdk",
                            "file:/d/a",
                            "file://server/share/a",
                            "http://h",
                            "http://h/",
                            "http://u:p@h:8080/a/b?x=1&y=2#f",
                            "http://@h",
                            "http://u:@h/",
                            "http://:p@h/",
                            "http://a%40b:c%3Ad@h/",
                            "http://h:0/",
                            "http://[::1]:80/",
                            "//h/p",
                            "///p",
                            "/p",
                            "p/q",
                            "",
                            "?",
                            "#",
                            "?#",
                            "mailto:a@b.c",
                            "urn:a:b",
                            "C:a.vmdk",
                            "%3Aa.vmdk",
                            "a%2fb%2Fc",
                            "/a%20b?c%20d#e%20f",
                            "http://%C3%A4/",
                            "foo://h//a//b",
                            "../..",
                            "./a/./b/.."}) {
        EXPECT_EQ(uri, text(CURI(uri)));
        EXPECT_TRUE(CURI(uri) == CURI(CURI(uri).toString(true))) << uri;
    }
}

TEST(URI, FragmentAndAuthorityAreEscapedInTheText) {
    String const user = "a:b/@%\xC3\xA4";
    String const auth = "c:d";
    String const host = "h /?#";
    String const query = "q /?\xC3\xA4#";
    String const fragment = "f %20#";
    CURI const uri("s", "/p", user, auth, host, 80, query, fragment);
    EXPECT_EQ("s://a%3Ab%2F%40%25%C3%A4:c%3Ad@h%20%2F%3F%23:80/p?q%20/?%C3%A4%23#f%20%2520%23",
              text(uri));
    EXPECT_TRUE(CURI(uri.toString(true)) == uri);
}

TEST(URI, IsBuiltFromParts) {
    String const user = "u";
    String const auth = "p";
    String const host = "h";
    String const query = "q";
    String const fragment = "f";
    EXPECT_EQ("s://u:p@h:80/a?q#f", text(CURI("s", "/a", user, auth, host, 80, query, fragment)));
    EXPECT_EQ("/a", text(fromParts("", "/a")));
    EXPECT_EQ("s:a", text(fromParts("s", "a")));
    EXPECT_EQ("a%20b%20c", text(fromParts("", "a b%20c")));
    EXPECT_EQ("a%3Fb%23c", text(fromParts("", "a?b#c")));
}

TEST(URI, PartsThatTheTextCouldNotTellApartAreMadeClear) {
    String const user = "u";
    String const auth = "p";
    String const host = "h";
    struct Case {
        CURI uri;
        char const* text;
    };
    Case const kCases[] = {
        {fromParts("s", "a", host), "s://h/a"},
        {fromParts("s", "//a"), "s:/.//a"},
        {fromParts("", "//a"), "/.//a"},
        {fromParts("", "a:b/c:d"), "a%3Ab/c:d"},
        {fromParts("", "/a:b"), "/a:b"},
        {fromParts("s", "a:b"), "s:a:b"},
        {CURI("s", "/a", user, {}, {}, -1, {}, {}), "s://u@/a"},
        {CURI("s", "/a", {}, auth, host, -1, {}, {}), "s://:p@h/a"},
        {CURI("s", "/a", {}, {}, {}, 5, {}, {}), "s://:5/a"},
    };
    for (Case const& c : kCases) {
        EXPECT_EQ(c.text, text(c.uri));
        EXPECT_TRUE(CURI(c.uri.toString(true)) == c.uri) << c.text;
    }
}

TEST(URI, RefusesBadParts) {
    EXPECT_TRUE(throwsInvalidArg("CURI", "Invalid URI scheme: '1a'", [] { fromParts("1a", "/"); }));
    EXPECT_TRUE(throwsInvalidArg("CURI", "Invalid URI scheme: 'a:'", [] { fromParts("a:", "/"); }));
    EXPECT_TRUE(
        throwsInvalidArg("CURI", "Invalid URI scheme: 'a b'", [] { fromParts("a b", "/"); }));
    EXPECT_TRUE(throwsInvalidArg("CURI", "Invalid URI port: -2",
                                 [] { CURI("s", "/", {}, {}, {}, -2, {}, {}); }));
    EXPECT_TRUE(throwsInvalidArg("CURI", "Invalid URI port: 65536",
                                 [] { CURI("s", "/", {}, {}, {}, 65536, {}, {}); }));
    EXPECT_TRUE(throwsError("Invalid URI: '/a%'", {}, [] { fromParts("s", "/a%"); }));
    String const query = "%4";
    EXPECT_TRUE(
        throwsError("Invalid URI: '%4'", {}, [&] { CURI("s", "/", {}, {}, {}, -1, query, {}); }));
}

TEST(URI, IsRebuiltFromItsOwnParts) {
    // How a relative path becomes a reference without a scheme.
    for (char const* source : {"a%20b/c", "../a.vmdk", "a%3Ab", "/d/a?q#f", "//u:p@h:5/a"}) {
        CURI const uri(source);
        CURI const rebuilt("", uri.getPath(), uri.getUserNameOptRef(), uri.getUserAuthInfoOptRef(),
                           uri.getHostOptRef(), uri.getPort(), uri.getEscapedUnicodeQueryOptRef(),
                           uri.getFragmentOptRef());
        EXPECT_TRUE(rebuilt == uri) << source;
    }
}

TEST(URI, CopiesAreEqualAndIndependent) {
    CURI const uri("http://u:p@h:80/a?q#f");
    CURI copy(uri, nullptr);
    EXPECT_TRUE(copy == uri);
    copy = CURI("file:///x");
    EXPECT_EQ("http://u:p@h:80/a?q#f", text(uri));
    EXPECT_EQ("file:///x", text(copy));
    CURI const& same = copy;
    copy = same;
    EXPECT_EQ("file:///x", text(copy));
}

TEST(URI, EqualityLooksAtEveryPart) {
    CURI const uri("http://u:p@h:80/a?q#f");
    EXPECT_TRUE(uri == CURI("http://u:p@h:80/a?q#f"));
    EXPECT_FALSE(uri != CURI("http://u:p@h:80/a?q#f"));
    for (char const* other :
         {"https://u:p@h:80/a?q#f", "http://x:p@h:80/a?q#f", "http://u:x@h:80/a?q#f",
          "http://u@h:80/a?q#f", "http://h:80/a?q#f", "http://u:p@x:80/a?q#f",
          "http://u:p@h:81/a?q#f", "http://u:p@h/a?q#f", "http://u:p@h:80/b?q#f",
          "http://u:p@h:80/a?x#f", "http://u:p@h:80/a#f", "http://u:p@h:80/a?q#x",
          "http://u:p@h:80/a?q", "http://u:p@h:80/a?q#", "HTTP://u:p@h:80/a?q#f"}) {
        EXPECT_FALSE(uri == CURI(other)) << other;
        EXPECT_TRUE(uri != CURI(other)) << other;
    }
    EXPECT_FALSE(CURI("file:/a") == CURI("file:///a"));
    EXPECT_FALSE(CURI("a?") == CURI("a"));
}

TEST(URI, OrderIsThatOfTheTextAndAgreesWithEquality) {
    std::set<CURI> uris;
    for (char const* uri :
         {"file:///b", "file:///a", "file:///a/x", "file:///a%20", "file:///a", "A:x", "file:/a"})
        uris.insert(CURI(uri));
    std::string order;
    for (CURI const& uri : uris)
        order += text(uri) + " ";
    EXPECT_EQ("A:x file:///a file:///a%20 file:///a/x file:///b file:/a ", order);
}

TEST(URI, HashesEqualURIsAlike) {
    std::unordered_set<CURI> uris;
    for (char const* uri : {"file:///a", "file:///b", "file:///a", "file:///a%20b", "file:///a b"})
        uris.insert(CURI(uri));
    EXPECT_EQ(3u, uris.size());
    EXPECT_EQ(1u, uris.count(CURI("file:///a%20b")));
    EXPECT_EQ(0u, uris.count(CURI("file:///c")));
}

TEST(URI, IsAbsoluteWithAScheme) {
    for (char const* uri : {"file:///a", "file:a", "C:", "http://h"})
        EXPECT_TRUE(CURI(uri).isAbsolute()) << uri;
    for (char const* uri : {"", "a", "/a", "//h/a", "?q", "#f", "../a", ":a"})
        EXPECT_FALSE(CURI(uri).isAbsolute()) << uri;
}

TEST(URI, TextForPeopleIsUnescaped) {
    struct Case {
        char const* uri;
        char const* shown;
    };
    constexpr Case kCases[] = {
        {"file:///a%20b/%C3%A4%25", "file:///a b/\xC3\xA4%"},
        {"http://u%40:p%3A@h:80/a%3Fb?c%20d#e%20f", "http://u@:p:@h:80/a?b?c d#e f"},
        {"file:///a%0Ab", "file:///a%0Ab"},
        {"file:///a%7F%20", "file:///a%7F%20"},
        {"file:///a%FF%20", "file:///a%FF%20"},
        {"", ""},
    };
    for (Case const& c : kCases)
        EXPECT_EQ(c.shown, CURI(c.uri).toString(false).toStdString());
}

TEST(URI, PrintsItsText) {
    std::ostringstream stream;
    stream << CURI("file:///a b");
    EXPECT_EQ("file:///a%20b", stream.str());
}

TEST(URI, HasANormalForm) {
    struct Case {
        char const* uri;
        char const* normalized;
    };
    constexpr Case kCases[] = {
        {"file:///d/a.vmdk", "file:///d/a.vmdk"},
        {"FILE:///d/a.vmdk", "file:///d/a.vmdk"},
        {"file:/d/a.vmdk", "file:///d/a.vmdk"},
        {"file://localhost/d/a.vmdk", "file:///d/a.vmdk"},
        {"File://LOCALHOST/d", "file:///d"},
        {"file://Server/Share/A", "file://server/Share/A"},
        {"file:", "file:"},
        {"file:a.vmdk", "file:a.vmdk"},
        {"file://", "file:///"},
        {"HTTP://User:Pass@Host.Example:80/A", "http://User:Pass@host.example:80/A"},
        {"http://h", "http://h/"},
        {"http://h?q", "http://h/?q"},
        {"//H", "//h/"},
        {"http://[2001:DB8::A]/", "http://[2001:db8::a]/"},
        // Dot segments.
        {"file:///a/./b", "file:///a/b"},
        {"file:///a/b/../c", "file:///a/c"},
        {"file:///a/b/..", "file:///a/"},
        {"file:///a/b/../", "file:///a/"},
        {"file:///a/b/.", "file:///a/b/"},
        {"file:///..", "file:///"},
        {"file:///../../a", "file:///a"},
        {"file:///a/../../../b", "file:///b"},
        {"file:///a/%2E%2e/b", "file:///b"},
        {"file:///a/...", "file:///a/..."},
        {"file:///a/..b/c..", "file:///a/..b/c.."},
        {"foo:a/../../b", "foo:b"},
        {"foo:..", "foo:"},
        {"foo:./a:b", "foo:a:b"},
        // Repeated separators are one, before dot segments go.
        {"file:////a//b///c//", "file:///a/b/c/"},
        {"file:///a//../b", "file:///b"},
        {"file:///a//..//b", "file:///b"},
        {"foo:a/..//b", "foo:b"},
        {"foo:/.//a", "foo:/a"},
        // Escapes only where needed, and in upper case.
        {"file:///%61%2d%5F%7e%2E", "file:///a-_~."},
        {"file:///a%2fb%5c", "file:///a%2Fb%5C"},
        {"file:///a%3ab%40c%21%3b%3D", "file:///a:b@c!;="},
        {"file:///%c3%a4%20%25%3f%23", "file:///%C3%A4%20%25%3F%23"},
        {"file:///%2541", "file:///%2541"},
        {"file:///%00%ff", "file:///%00%FF"},
        {"http://h/?a%2fb%61%3d#%61%2F%20", "http://h/?a%2Fba%3D#a/%20"},
        {"http://%48/%48", "http://h/H"},
        // Relative references.
        {"", ""},
        {"a", "a"},
        {"./a", "a"},
        {"a/../b", "b"},
        {"a/..", ""},
        {"./", ""},
        {".", ""},
        {"..", "../"},
        {"../", "../"},
        {"../../a", "../../a"},
        {"a/../../b", "../b"},
        {"a/../../../b/..", "../../"},
        {"./a:b", "a%3Ab"},
        {"a%3ab/c%3Ad", "a%3Ab/c:d"},
        {"/a:b", "/a:b"},
        {"/..//a", "/a"},
        {"?Q", "?Q"},
        {"#F", "#F"},
    };
    for (Case const& c : kCases) {
        CURI const normalized = CURI(c.uri).toNormalized();
        EXPECT_EQ(c.normalized, text(normalized)) << c.uri;
        EXPECT_TRUE(normalized.toNormalized() == normalized) << c.uri;
        CURI changed = CURI(c.uri);
        changed.normalize();
        EXPECT_TRUE(changed == normalized) << c.uri;
        EXPECT_TRUE(CURI(normalized.toString(true)) == normalized) << c.uri;
    }
}

TEST(URI, SpellingsOfOneFileAreEqualWhenNormalized) {
    CURI const file = CURI("file:///d/a b.vmdk").toNormalized();
    for (char const* spelling :
         {"file:///d/a%20b.vmdk", "FILE:///d/a b.vmdk", "file:/d/a b.vmdk",
          "file://localhost/d/a b.vmdk", "file:///d/./a b.vmdk", "file:///d/e/../a b.vmdk",
          "file:////d//a b.vmdk", "file:///%64/%61 b%2Evmdk", "file:///../d/a b.vmdk"})
        EXPECT_EQ(file, CURI(spelling).toNormalized()) << spelling;
    for (char const* other :
         {"file:///d/A b.vmdk", "file:///D/a b.vmdk", "file:///d/a%2520b.vmdk",
          "file://server/d/a b.vmdk", "file:///d/a b.vmdk/", "file:///d/a b.vmdk?", "/d/a b.vmdk"})
        EXPECT_NE(file, CURI(other).toNormalized()) << other;
}

TEST(URI, HasAParentFolder) {
    struct Case {
        char const* uri;
        char const* parent;
    };
    constexpr Case kCases[] = {
        {"file:///d/a.vmdk", "file:///d/"},
        {"file:///a.vmdk", "file:///"},
        {"file:///d/e/", "file:///d/"},
        {"file:///d//", "file:///"},
        {"file:///", "file:///"},
        {"file://server/share/a", "file://server/share/"},
        {"file:///d/a%2Fb", "file:///d/"},
        {"file:///d/a?q#f", "file:///d/"},
        {"http://u:p@h:80/a/b?q", "http://u:p@h:80/a/"},
        {"http://h", "http://h"},
        {"foo:a", "foo:"},
        {"foo:a/b", "foo:a/"},
        {"a.vmdk", ""},
        {"a/b", "a/"},
        {"/a", "/"},
        {"", ""},
        // A dot segment is no name; the folder that it stands for has the parent.
        {"file:///a/b/..", "file:///"},
        {"file:///a/b/.", "file:///a/"},
        {"file:///a/b/../", "file:///"},
        {"file:///..", "file:///"},
        {"file:///a/b/%2e%2E", "file:///"},
        {"..", "../../"},
        {"../", "../../"},
        {"../..", "../../../"},
        {".", "../"},
        {"a/..", "../"},
        {"../a", "../"},
    };
    for (Case const& c : kCases)
        EXPECT_EQ(c.parent, text(CURI(c.uri).getParent())) << c.uri;
}

TEST(URI, NameBesideAFileStandsInItsParent) {
    CURI const uri("file:///d/a.vmdk");
    EXPECT_TRUE((uri.getParent() << "x") == CURI("file:///d/x"));
    EXPECT_TRUE((uri.getParent() << (uri.getName() + ".lock")) == CURI("file:///d/a.vmdk.lock"));
    CURI const odd("file:///d/100%25%20%23.vmdk");
    EXPECT_EQ("file:///d/100%25%20%23.vmdk.lock",
              text(odd.getParent() << (odd.getName() + ".lock")));
    EXPECT_EQ("x", text(CURI("a.vmdk").getParent() << "x"));
}

TEST(URI, HasNameTitleAndExtension) {
    struct Case {
        char const* uri;
        char const* name;
        char const* title;
        char const* extension;
    };
    constexpr Case kCases[] = {
        {"file:///d/a.vmdk", "a.vmdk", "a", ".vmdk"},
        {"file:///d/a.b.c", "a.b.c", "a.b", ".c"},
        {"file:///d.e/a", "a", "a", ""},
        {"file:///d/a.", "a.", "a", "."},
        {"file:///d/.hidden", ".hidden", ".hidden", ""},
        {"file:///d/.hidden.x", ".hidden.x", ".hidden", ".x"},
        {"file:///d/..a", "..a", "..a", ""},
        {"file:///d/e.f/", "e.f", "e", ".f"},
        {"file:///d/e.f//", "e.f", "e", ".f"},
        {"file:///", "", "", ""},
        {"http://h", "", "", ""},
        {"", "", "", ""},
        {"a.vmdk", "a.vmdk", "a", ".vmdk"},
        {"foo:a.b", "a.b", "a", ".b"},
        {"file:///d/a%20%C3%A4%25.v%20k", "a \xC3\xA4%.v k", "a \xC3\xA4%", ".v k"},
        {"file:///d/a%2Fb%2Ec", "a/b.c", "a/b", ".c"},
        {"file:///d/a.b?x.y#z.w", "a.b", "a", ".b"},
        {"..", "..", "..", ""},
        {"%3Aa", ":a", ":a", ""},
    };
    for (Case const& c : kCases) {
        CURI const uri(c.uri);
        EXPECT_EQ(c.name, uri.getName().toStdString()) << c.uri;
        EXPECT_EQ(c.title, uri.getTitle().toStdString()) << c.uri;
        EXPECT_EQ(c.extension, uri.getExtension().toStdString()) << c.uri;
    }
}

TEST(URI, GainsAComponentThatIsEscapedAsAWhole) {
    struct Case {
        char const* folder;
        char const* component;
        char const* uri;
    };
    constexpr Case kCases[] = {
        {"file:///d", "a", "file:///d/a"},
        {"file:///d/", "a", "file:///d/a"},
        {"file:///", "a", "file:///a"},
        {"file://", "a", "file:///a"},
        {"http://h", "a", "http://h/a"},
        {"http://u:p@h:80/d?q#f", "a", "http://u:p@h:80/d/a"},
        {"", "a", "a"},
        {"d", "a", "d/a"},
        {"/", "a", "/a"},
        {"foo:", "a", "foo:a"},
        {"file:///d", "", "file:///d/"},
        {"", "", ""},
        {"file:///d", "a/b", "file:///d/a%2Fb"},
        {"file:///d", "a b%20?#\xC3\xA4\\", "file:///d/a%20b%2520%3F%23%C3%A4%5C"},
        {"file:///d", "a:b@c", "file:///d/a:b@c"},
        {"", "a:b", "a%3Ab"},
        {"", "/", "%2F"},
        {"file:///d", "disk-s00001.vmdk", "file:///d/disk-s00001.vmdk"},
    };
    for (Case const& c : kCases) {
        CURI const uri = CURI(c.folder) << c.component;
        EXPECT_EQ(c.uri, text(uri)) << c.folder << " << " << c.component;
        EXPECT_TRUE(CURI(uri.toString(true)) == uri);
    }
}

TEST(CURI, EscapesThatAreNoUTF8StayAsTheyAre) {
    CURI const folder("mem:/a%E4/");
    EXPECT_EQ((folder << "b").toString(true), "mem:/a%E4/b");
    EXPECT_EQ((folder << CURI("c%E4?q%E4")).toString(true), "mem:/a%E4/c%E4?q%E4");
    EXPECT_EQ(folder.toNormalized().toString(true), "mem:/a%E4/");
    EXPECT_EQ(CURI("mem:/a%E4/b%FF").getParent().toString(true), "mem:/a%E4/");
    EXPECT_EQ(CURI("mem:/a%E4/b").getName(), "b");
    EXPECT_NE(CURI("mem:/%E4"), CURI("mem:/%C3%A4"));
}

/// Read as text, the name would become that of another file.
TEST(CURI, ANameThatIsNoUTF8IsRefusedWhereItWouldBecomeText) {
    for (std::string const text :
         {"mem:/%E4", "mem:/a/b.%E4", "mem:/%ED%A0%80/", "mem:/x%E0%80%AF.vmdk"}) {
        CURI const uri(String::fromUTF8(text));
        for (String (CURI::*const get)() const :
             {&CURI::getName, &CURI::getTitle, &CURI::getExtension}) {
            EXPECT_TRUE(test_support::throwsIOError(yx::CIOError::NotSupported,
                                                    "The name in the URI is no UTF-8.",
                                                    {{"uri", text}}, [&] { (uri.*get)(); }));
        }
    }
}

TEST(CURI, PartsThatAreHeldUnescapedCannotHoldWhatIsNoUTF8) {
    for (std::string const text : {"s://%E4/", "s://%E4@h/", "s://u:%E4@h/", "s:/a#%E4"}) {
        EXPECT_TRUE(test_support::throwsError("Invalid URI: '" + text + "'", {},
                                              [&] { CURI(String::fromUTF8(text)); }));
    }
    EXPECT_EQ(CURI("s://%C3%A4/#%C3%A4").toString(true), "s://%C3%A4/#%C3%A4");
}

} // namespace
