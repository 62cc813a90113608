// The section configuration reader: a table of file texts and the sections
// they give, and a bounded fuzz run over random and mutated texts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "isink/sconf.h"
#include "testsupport.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
// A section copied out of the reader's linked list. Fields are a vector of pairs and not a map, so
// that repeated keys and their order take part in the comparison.
struct Section {
    std::string name;
    Fields fields;
    bool operator==(const Section &o) const { return name == o.name && fields == o.fields; }
};
using Sections = std::vector<Section>;

// gtest finds this operator by argument-dependent lookup, so it has to stay in the namespace of
// Section; without it a failed comparison prints raw bytes.
std::ostream &operator<<(std::ostream &os, const Section &s) {
    os << "[" << s.name << "]";
    for (auto &f : s.fields) os << " {" << f.first << "=" << f.second << "}";
    return os;
}

// Copies the strings, so the result can still be used after sconf_free_cs. A null list gives an
// empty vector. Names, keys and values must be non-null, because std::string can't be built from a
// null pointer.
Sections collect(const sconf_section *cs) {
    Sections out;
    for (; cs; cs = cs->next) {
        Section s{cs->name, {}};
        for (const sconf_field *f = cs->fields; f; f = f->next) s.fields.emplace_back(f->key, f->value);
        out.push_back(s);
    }
    return out;
}

// One file text and the sections wanted from it; what is printed when the row fails.
struct Case {
    const char *what;
    std::string text;
    Sections want;
};

// Together with "k=" this makes 199 characters, the longest piece read as one line. The "tail=1"
// that follows in the same text line is then read as a line of its own and gives a second field.
const std::string kLong(197, 'x');
const char kNulText[] = "[s]\nk=v\0junk=1\nj=2\n";
// The explicit length keeps the NUL inside the text, where a plain C string would end at it; the
// minus 1 leaves out the array's own terminator.
const std::string kNulLine(kNulText, sizeof kNulText - 1);

// kLong and kNulLine have to be defined above this table, since objects in one source file are
// initialised in order and the rows copy their contents.
const Case kCases[] = {
    {"plain", "[dev]\nfb_num=1\nformat = RGBP\n", {{"dev", {{"fb_num", "1"}, {"format", "RGBP"}}}}},
    {"two words in the brackets name it after the first", "[dev one]\nk=v\n", {{"dev", {{"k", "v"}}}}},
    {"quoted name keeps both words", "[ \"dev one\" ]\nk=v\n", {{"dev one", {{"k", "v"}}}}},
    {"remark after a value", "[s]\nk = word #remark\n", {{"s", {{"k", "word"}}}}},
    {"quoted value keeps inner spaces, # and =", "[s]\nk = \"a b # c=d\"\n",
     {{"s", {{"k", "a b # c=d"}}}}},
    {"only the first = separates", "[s]\nk = a=b\n", {{"s", {{"k", "a=b"}}}}},
    {"# before the first = is a remark", "[s]\n# k = v\nx#y=z\nk2=v2\n", {{"s", {{"k2", "v2"}}}}},
    {"key without value, value without key", "[s]\nk =\n = v\n\"\" = w\nok=1\n",
     {{"s", {{"ok", "1"}}}}},
    {"header straight after a header", "[a]\n[b]\nk=v\n", {{"b", {{"k", "v"}}}}},
    {"same key twice keeps both in order", "[s]\nk=1\nk=2\n", {{"s", {{"k", "1"}, {"k", "2"}}}}},
    {"last section without fields is dropped", "[s]\nk=v\n[empty]\n# nothing\n",
     {{"s", {{"k", "v"}}}}},
    {"lines before the first header are dropped", "k=v\n[s]\na=b\n", {{"s", {{"a", "b"}}}}},
    {"header without ] leaves the section unnamed", "[s\nk=v\n[t]\na=b\n", {{"t", {{"a", "b"}}}}},
    {"empty brackets leave it unnamed", "[]\nk=v\n[t]\na=b\n", {{"t", {{"a", "b"}}}}},
    {"value with no closing quote", "[s]\nk=\"abc\nj=1\n", {{"s", {{"j", "1"}}}}},
    {"a tab stays inside a token", "[s\tx]\nk\ty=v\tw\n", {{"s\tx", {{"k\ty", "v\tw"}}}}},
    {"quoted key", "[s]\n\"my key\" = v\n", {{"s", {{"my key", "v"}}}}},
    {"a header later on a line ends the section", "[a]\nk=v\nx [b] y\nj=w\n",
     {{"a", {{"k", "v"}}}, {"b", {{"j", "w"}}}}},
    {"rest of the header line is ignored", "[a] k=v\nj=w\n", {{"a", {{"j", "w"}}}}},
    {"a line over 199 characters continues as the next",
     "[s]\nk=" + kLong + "tail=1\n", {{"s", {{"k", kLong}, {"tail", "1"}}}}},
    {"a NUL ends the line's text", kNulLine,
     {{"s", {{"k", "v"}, {"j", "2"}}}}},
    {"no final newline", "[s]\nk=v", {{"s", {{"k", "v"}}}}},
    {"sections in file order", "[a]\nk=1\n[b]\nk=2\n[c]\nk=3\n",
     {{"a", {{"k", "1"}}}, {"b", {{"k", "2"}}}, {"c", {{"k", "3"}}}}},
    {"nothing complete", "# only remarks\n[a]\n\n", {}},
    {"empty file", "", {}},
    {"leading tabs are skipped", "[s]\n\tk =\tv\n", {{"s", {{"k", "v"}}}}},
    {"a # ends a value", "[s]\nk = v#r\n", {{"s", {{"k", "v"}}}}},
    {"the first ] ends the name", "[a]b]\nk=v\n", {{"a", {{"k", "v"}}}}},
};

// dir is declared before path because members are initialised in that order and path is built from
// it.
struct SconfTest : ::testing::Test {
    ts::TempDir dir;
    std::string path = dir.path + "/conf";
};

TEST_F(SconfTest, FileTexts) {
    for (const Case &c : kCases) {
        ts::write_file(path, c.text);
        sconf_section *cs = sconf_get_css_from_file(path.c_str());
        EXPECT_EQ(collect(cs), c.want) << c.what;
        // A text without a complete section has to give a null list.
        EXPECT_EQ(cs == nullptr, c.want.empty()) << c.what;
        sconf_free_cs(cs);
    }
}

// The last argument of the lookups chooses ownership: 0 returns the string inside the list, valid
// until sconf_free_cs, and 1 returns a copy that the caller frees.
TEST_F(SconfTest, LookupsAreExactAndFindTheFirst) {
    ts::write_file(path, "[Dev]\nKey=1\nKey=2\nother = x\n");
    sconf_section *cs = sconf_get_css_from_file(path.c_str());
    ASSERT_NE(cs, nullptr);
    EXPECT_STREQ(sconf_cs_get_field(cs, "Key", 0), "1");
    // Neither another case nor a mere prefix of the key matches.
    EXPECT_EQ(sconf_cs_get_field(cs, "key", 0), nullptr);
    EXPECT_EQ(sconf_cs_get_field(cs, "Ke", 0), nullptr);
    EXPECT_EQ(sconf_cs_get_field(cs, "missing", 1), nullptr);
    EXPECT_EQ(sconf_cs_get_field(cs, "Key", 0), cs->fields->value) << "borrowed";
    char *copy = sconf_cs_get_field(cs, "other", 1);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "x");
    // "other" is the third field, after the two Key entries, hence next twice.
    EXPECT_NE(copy, cs->fields->next->next->value);
    free(copy);
    EXPECT_EQ(sconf_cs_get_name(cs, 0), cs->name);
    char *name = sconf_cs_get_name(cs, 1);
    EXPECT_STREQ(name, "Dev");
    EXPECT_NE(name, cs->name);
    free(name);
    sconf_free_cs(cs);
    // Lookups and the free call accept a null list, which is what the reader returns for a missing
    // file.
    EXPECT_EQ(sconf_cs_get_field(nullptr, "Key", 0), nullptr);
    EXPECT_EQ(sconf_cs_get_name(nullptr, 1), nullptr);
    sconf_free_cs(nullptr);
}

TEST_F(SconfTest, MissingFile) {
    EXPECT_EQ(sconf_get_css_from_file((dir.path + "/none").c_str()), nullptr);
    EXPECT_EQ(sconf_get_css_from_file(nullptr), nullptr);
}

TEST(SconfPath, FixedPathsResolveUnderThePlatformRoot) {
    ts::TempRoot root;
    // mkdir makes one level at a time, so fs has to exist before fs/sdc.
    ASSERT_EQ(mkdir((root.path + "/fs").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root.path + "/fs/sdc").c_str(), 0755), 0);
    ts::write_file(root.path + "/fs/sdc/vssconfig", "[lcd]\nfb_num=1\n");
    sconf_section *cs = sconf_get_css_from_file("/sdc/vssconfig");
    EXPECT_EQ(collect(cs), (Sections{{"lcd", {{"fb_num", "1"}}}}));
    sconf_free_cs(cs);
}

// Random texts from the characters that matter to the reader, and mutations
// of the table's texts; every result must be well formed. Runs for
// $PBK_FUZZ_SECONDS (default 2) seconds.
TEST_F(SconfTest, Fuzz) {
    const char *env = getenv("PBK_FUZZ_SECONDS");
    // Text that is not a number makes atof return 0; the minimum of 100 runs below still applies.
    double seconds = env && *env ? atof(env) : 2.0;
    unsigned seed = std::random_device{}();
    // The trace prints the seed with any failure. The random choices below come from rng, so the
    // same seed gives the same sequence of texts.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // The newline stands twice to be picked twice as often, which gives more and shorter lines.
    // The NUL in the middle is one of the choices; sizeof minus 1 excludes the terminator.
    const char alphabet[] = "[]=#\" \t\n\nab\0\r";
    // Gives 0 to n - 1; n must not be 0.
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    auto random_text = [&] {
        std::string t;
        size_t n = pick(600);
        // n is a target and not a limit, since a run appended last can take the text past it.
        while (t.size() < n) {
            if (pick(20) == 0) t.append(pick(400), "xk=[\" "[pick(6)]);  // long runs
            else t += alphabet[pick(sizeof alphabet - 1)];
        }
        return t;
    };
    // Takes its text by value, so the table row it starts from stays unchanged for later rounds.
    auto mutate = [&](std::string t) {
        for (size_t k = pick(8) + 1; k; --k) {
            // The position may equal the size, which is valid for inserting at the end; erasing
            // and overwriting therefore test it again.
            size_t at = t.empty() ? 0 : pick(t.size() + 1);
            switch (pick(4)) {
            case 0: t.insert(at, 1, alphabet[pick(sizeof alphabet - 1)]); break;
            case 1: if (at < t.size()) t.erase(at, 1); break;
            case 2: if (at < t.size()) t[at] = alphabet[pick(sizeof alphabet - 1)]; break;
            default: t.insert(at, pick(300), 'y'); break;
            }
        }
        return t;
    };
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    unsigned runs = 0;
    // Goes on until the time is up and at least 100 texts were read, so a slow machine or a zero
    // time still tests something.
    while (std::chrono::steady_clock::now() < end || runs < 100) {
        std::string text = pick(2) ? random_text() : mutate(kCases[pick(std::size(kCases))].text);
        ts::write_file(path, text);
        sconf_section *cs = sconf_get_css_from_file(path.c_str());
        for (sconf_section *s = cs; s; s = s->next) {
            ASSERT_NE(s->name, nullptr);
            ASSERT_GT(strlen(s->name), 0u);
            // A name comes from one line piece of at most 199 characters.
            ASSERT_LT(strlen(s->name), 200u);
            ASSERT_NE(s->fields, nullptr) << "every section has a field";
            for (sconf_field *f = s->fields; f; f = f->next) {
                ASSERT_NE(f->key, nullptr);
                ASSERT_NE(f->value, nullptr);
                ASSERT_GT(strlen(f->key), 0u);
                ASSERT_GT(strlen(f->value), 0u);
                ASSERT_EQ(strchr(f->value, '\n'), nullptr);
                // Finds the first field with the same key; the search ends at f itself at the
                // latest. The lookup must return that field's own pointer, even when f is a later
                // duplicate.
                sconf_field *first = s->fields;
                while (strcmp(first->key, f->key) != 0) first = first->next;
                ASSERT_EQ(sconf_cs_get_field(s, f->key, 0), first->value);
            }
        }
        sconf_free_cs(cs);
        ++runs;
    }
    RecordProperty("runs", int(runs));
}

}  // namespace
