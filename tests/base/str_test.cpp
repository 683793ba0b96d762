#include "base/core/str.h"

#include <gtest/gtest.h>

namespace {

TEST(String, CreateFromAbsentBufferIsEmptyAndNotZeroTerminated) {
    qap::StringPtr s;
    qap_str_create(qap::out(s));
    EXPECT_EQ(qap_str_value(s.get()), nullptr);
    EXPECT_EQ(qap_str_len(s.get()), 0u);
    EXPECT_EQ(qap_str_iscstr(s.get()), 0);
    EXPECT_EQ(qap_str_isnullorempty(s.get()), 1);
    qap::StringPtr e;
    qap_str_create(qap::out(e), std::string(), 1);
    EXPECT_EQ(qap_str_iscstr(e.get()), 0);  // empty strings never count as zero-terminated
}

TEST(String, ConstantStringsBorrowAndOwningStringsCopy) {
    char text[] = "abc";
    qap::StringPtr c;
    qap_str_createconst(qap::out(c), text, 3, 1);
    EXPECT_EQ(qap_str_value(c.get()), text);
    EXPECT_EQ(qap_str_valueasowner(c.get()), std::nullopt);
    qap::StringPtr d;
    qap_str_dup(qap::out(d), c.get());
    EXPECT_NE(qap_str_value(d.get()), text);
    EXPECT_EQ(qap::view(d.get()), "abc");
    EXPECT_EQ(qap_str_iscstr(d.get()), 1);
    EXPECT_EQ(qap_str_eq(c.get(), d.get()), 1);
}

TEST(String, SecretBytesNeverLeaveTheirCleansingStorage) {
    const std::string_view bytes("k\0ey", 4);
    qap::StringPtr s;
    qap_str_createsecret(qap::out(s), qap::Secret(bytes), 0);
    EXPECT_EQ(qap::view(s.get()), bytes);
    EXPECT_EQ(qap_str_iscstr(s.get()), 0);
    EXPECT_EQ(qap_str_valueasowner(s.get()), std::nullopt);
    EXPECT_EQ(qap::view(s.get()), bytes);  // still held
    qap::StringPtr copy;
    qap_str_dup2(qap::out(copy), s.get(), 1);
    EXPECT_NE(qap_str_value(copy.get()), qap_str_value(s.get()));
    EXPECT_EQ(qap::view(copy.get()), bytes);
    EXPECT_EQ(qap_str_iscstr(copy.get()), 1);
    EXPECT_EQ(qap_str_valueasowner(copy.get()), std::nullopt);  // a copy is held the same way
    qap_str_init(s.get(), 'x');
    EXPECT_EQ(qap::view(s.get()), "xxxx");
    EXPECT_DEATH(qap_str_add(s.get(), "more"), "!str->secret");
}

TEST(String, EqvComparesLengthAndBytes) {
    qap::StringPtr three;
    qap_str_createconst(qap::out(three), "abc", 3, 1);
    qap::StringPtr four;
    qap_str_create(qap::out(four), std::string("abc\0", 4), 0);
    EXPECT_EQ(qap_str_eqv(three.get(), "abc"), 1);
    EXPECT_EQ(qap_str_eqv(four.get(), "abc"), 0);
    EXPECT_EQ(qap_str_eqv(nullptr, nullptr), 1);
    EXPECT_EQ(qap_str_eqv(three.get(), nullptr), 0);
    EXPECT_EQ(qap_str_eq(three.get(), four.get()), 0);
}

TEST(String, ZeroTerminatedConstantMustEndInZero) {
    const char bytes[] = {'a', 'b', 'c', 'd'};
    qap::StringPtr s;
    qap_str_create(qap::out(s));
    EXPECT_DEATH(qap_str_setconst(s.get(), bytes, 3, 1), "valueconst\\[len\\] == '\\\\0'");
}

TEST(String, PiecewiseBuilder) {
    qap::StringPtr s;
    qap_str_createconst(qap::out(s), "a", 1, 1);
    qap_str_add(s.get(), "b");
    qap_str_add(s.get(), nullptr);
    qap_str_add(s.get(), "");
    qap_str_add(s.get(), "cd");
    EXPECT_EQ(qap::view(s.get()), "a");  // nothing joined yet
    qap_str_add_complete(s.get());
    EXPECT_EQ(qap::view(s.get()), "abcd");
    EXPECT_EQ(qap_str_len(s.get()), 4u);
    EXPECT_EQ(qap_str_iscstr(s.get()), 1);
    EXPECT_TRUE(qap_str_valueasowner(s.get()).has_value());  // the joined text is owned
}

TEST(String, BuilderFromEmptyStringSkipsAbsentFirstPiece) {
    qap::StringPtr s;
    qap_str_create(qap::out(s));
    qap_str_add(s.get(), "<x>");
    qap_str_add(s.get(), "</x>");
    qap_str_add_complete(s.get());
    EXPECT_EQ(qap::view(s.get()), "<x></x>");
    qap_str_add_complete(s.get());  // no pieces: unchanged
    EXPECT_EQ(qap::view(s.get()), "<x></x>");
}

TEST(String, WipeAndHandOver) {
    qap::StringPtr s;
    qap_str_create(qap::out(s), std::string("secret"), 1);
    qap_str_init(s.get(), 'x');
    EXPECT_EQ(qap::view(s.get()), "xxxxxx");
    auto bytes = qap_str_valueasowner(s.get());
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, "xxxxxx");
    EXPECT_EQ(qap_str_len(s.get()), 0u);
    EXPECT_EQ(qap_str_valueasowner(s.get()), std::nullopt);
}

TEST(String, FormatTagAndCopies) {
    qap::StringPtr s;
    qap_str_create(qap::out(s), std::string("ab"), 0);
    qap_str_setformat(s.get(), 7);
    EXPECT_EQ(qap_str_type(s.get()), 7);
    EXPECT_EQ(qap_str_type(nullptr), 0);
    qap::StringPtr d;
    qap_str_dup2(qap::out(d), s.get(), 1);
    EXPECT_EQ(qap_str_type(d.get()), 0);  // not copied
    EXPECT_EQ(qap_str_iscstr(d.get()), 1);
    EXPECT_EQ(qap_str_cstr(s.get()), "ab");
    EXPECT_EQ(qap_str_cstr(nullptr), std::nullopt);
    qap::StringPtr none;
    EXPECT_EQ(qap_str_dup(qap::out(none), nullptr), nullptr);
    EXPECT_EQ(none, nullptr);
}

// Creating into a handle that already holds an object stops, and the message names the handle the
// way the documented assertion texts do.
TEST(String, CreatingIntoAFullHandleStops) {
    qap::StringPtr held = qap::make_string("x");
    qap_String* handle = held.get();
    EXPECT_DEATH(qap_str_create(&handle), "\\(obj\\) != NULL && \\*\\(obj\\) == NULL");
    EXPECT_DEATH(qap_str_dup2(&handle, held.get(), 0), "\\(str\\) != NULL && \\*\\(str\\) == NULL");
}

}  // namespace
