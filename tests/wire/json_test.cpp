/*
 * Exercises the Json value type from two sides, values parsed out of text and values built in
 * code, which have to compare, copy and print alike. Text goes in through parsed(), and results
 * are mostly checked by writing them back with dump_json, which puts members in the byte order of
 * their keys. Some tests destroy the parsed document before they look at copies, because the
 * copies must keep the arena alive. Strings short and long are mixed so that both ways of storing
 * them are covered.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "wire/json.hpp"
#include "wire/reader.hpp"
#include "wire/writer.hpp"

namespace quorlane::wire {
namespace {

// A failed parse is recorded without stopping the test, and the caller goes on with a null value,
// so its later checks may fail too.
Json parsed(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value) << value.error();
  return value ? std::move(*value) : Json();
}

// Keeps the order in which members() yields the keys, so comparing the result with a sorted list
// checks order as well as content.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const JsonMember& member : object.members()) out.emplace_back(member.key());
  return out;
}

TEST(Json, ParsedObjectsHoldTheirKeysInByteOrderWithTheLastOfADuplicate) {
  // Small objects and large ones are sorted differently; keys repeat, some
  // longer than a value holds inside itself.
  std::mt19937 random(7);
  // The generator has a fixed seed and is declared outside the loop, so each run builds the same
  // documents while each count gets different keys.
  for (const int count : {2, 5, 16, 17, 33, 200}) {
    SCOPED_TRACE(count);
    std::map<std::string, int> model;
    std::string text = "{";
    for (int i = 0; i < count; ++i) {
      // Draws from fewer keys than there are members once count is above 3, which forces repeats:
      // 5 members share 5 * 2 / 3 + 1 = 4 keys, and 200 share 134. With 2 members there are 2
      // keys, so a repeat is a matter of chance.
      const int pick = static_cast<int>(random() % static_cast<unsigned>(count * 2 / 3 + 1));
      const std::string key = pick % 3 == 0 ? "a key longer than thirteen bytes " + std::to_string(pick)
                                            : "k" + std::to_string(pick);
      // Overwriting leaves the last index for a repeated key, and std::map iterates in byte order,
      // so the model ends up with the content and order the parsed object must have.
      model[key] = i;
      text += (i > 0 ? "," : "") + ("\"" + key + "\":" + std::to_string(i));
    }
    text += "}";
    const Json value = parsed(text);
    // Fatal on purpose: the loop below indexes members() by the model's size and would run past
    // the end if the object were shorter.
    ASSERT_EQ(value.size(), model.size());
    std::size_t at = 0;
    for (const auto& [key, last] : model) {
      const JsonMember& member = value.members()[at++];
      EXPECT_EQ(member.key(), key);
      EXPECT_EQ(member.value(), Json(last)) << key;
      EXPECT_EQ(value[key], Json(last));
    }
    EXPECT_EQ(value.find("absent"), nullptr);
    // Looking up a missing key in a const value gives null and adds nothing.
    EXPECT_TRUE(value["absent"].is_null());
  }
}

TEST(Json, CopiesOutliveTheDocumentAndChangesStayWithTheirCopy) {
  // Held in an optional so that the document can be destroyed in the middle of the test.
  std::optional<Json> document = parsed(
      R"({"list":[1,{"deep":"a string longer than thirteen bytes"}],"name":"another long string value","n":-4})");
  const Json whole = *document;
  const Json list = (*document)["list"];
  const Json name = (*document)["name"];
  Json changed = *document;
  // Edits one copy while the document and its other copies still exist. If the list were changed
  // in place, the 3 would show up in whole and list below.
  changed["list"].push_back(3);
  changed["extra"] = Json::object({{"x", 1}});
  document.reset();  // the arena lives on in the copies

  // The text had name before n, but members are written in key order, so n comes first here.
  EXPECT_EQ(
      dump_json(whole),
      R"({"list":[1,{"deep":"a string longer than thirteen bytes"}],"n":-4,"name":"another long string value"})");
  EXPECT_EQ(dump_json(list), R"([1,{"deep":"a string longer than thirteen bytes"}])");
  EXPECT_EQ(name, "another long string value");
  EXPECT_EQ(dump_json(changed),
            R"({"extra":{"x":1},"list":[1,{"deep":"a string longer than thirteen bytes"},3],)"
            R"("n":-4,"name":"another long string value"})");
  EXPECT_NE(changed, whole);
  // A copy of a built value is a value of its own too.
  Json again = changed;
  again["list"] = nullptr;
  // Two parsed elements plus the pushed 3. Setting the list to null in again must not reach this
  // value.
  EXPECT_EQ(changed["list"].size(), 3u);
  EXPECT_EQ(again, parsed(R"({"extra":{"x":1},"list":null,"n":-4,"name":"another long string value"})"));
}

TEST(Json, BuiltContainersGrowInKeyOrder) {
  Json object = Json::object({{"b", 1}, {"a", 2}, {"b", 3}});
  EXPECT_EQ(dump_json(object), R"({"a":2,"b":3})");
  Json array;  // null becomes an array
  std::vector<std::string> expected;
  // Counting down makes array order the reverse of the numbers, and puts most new keys in front of
  // ones already in the object.
  for (int i = 99; i >= 0; --i) {
    const std::string key = "member number " + std::to_string(i);
    object[key] = Json::array({i, key});
    array.push_back(key);
    expected.push_back(key);
  }
  expected.insert(expected.begin(), {"a", "b"});
  // The order is that of text, not of numbers: "member number 10" comes before "member number 2".
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keys_of(object), expected);
  ASSERT_EQ(array.size(), 100u);
  // Arrays keep the order of insertion, so the last slot holds the key made when i was 0.
  EXPECT_EQ(array.elements()[99], "member number 0");
  EXPECT_EQ(object["member number 7"], Json::array({7, "member number 7"}));
  EXPECT_EQ(parsed(dump_json(object)), object);
}

TEST(Json, StringsOfEveryLengthKeepTheirBytes) {
  // Lengths 13 and 14 lie on either side of what a value holds inside itself. The string with a
  // zero byte needs its explicit length, or it would end after the first letter.
  for (const std::string& text : {std::string(), std::string(13, 'x'), std::string(14, 'y'),
                                  std::string("a\0b", 3), std::string(5000, 'z')}) {
    SCOPED_TRACE(text.size());
    const Json value(text);
    EXPECT_EQ(value.as_string(), text);
    EXPECT_EQ(Json(value).as_string(), text);
    // Size 3 picks out the string with the zero byte, which has to be escaped because the parser
    // rejects raw control characters in strings.
    const std::string escaped = text.size() == 3 ? "a\\u0000b" : text;
    // The added k makes the key one byte longer than the value, so 13 bytes of text give a 14-byte
    // key, and the empty text still gives a key that isn't empty.
    const Json document = parsed("{\"" + escaped + "k\":\"" + escaped + "\"}");
    ASSERT_EQ(document.size(), 1u);
    EXPECT_EQ(document.members()[0].key(), text + "k");
    EXPECT_EQ(document.members()[0].value(), value);
  }
}

// Documents much larger than one piece of their arena: many small values,
// and single strings, arrays and objects each larger than a piece, read,
// copied and written back byte for byte.
TEST(Json, LargeDocumentsAndLargeValuesKeepEveryByte) {
  // The texts are put together just as dump_json writes them, without spaces and with keys in byte
  // order. Otherwise the byte for byte comparison below could not hold.
  std::string many = "[";
  for (int i = 0; i < 20000; ++i) {
    if (i > 0) many += ',';
    many += R"({"id":"game number )" + std::to_string(i) + R"(","n":)" + std::to_string(i) + "}";
  }
  many += "]";
  std::string wide_object = "{";
  for (int i = 0; i < 9000; ++i) {
    if (i > 0) wide_object += ',';
    // Starting at 100000 gives each key the same number of digits, so counting order is also byte
    // order.
    wide_object += "\"k" + std::to_string(100000 + i) + "\":" + std::to_string(i);
  }
  wide_object += "}";
  const std::string huge_string = "\"" + std::string(300000, 'q') + "\"";
  std::string long_array = "[";
  for (int i = 0; i < 30000; ++i) long_array += (i > 0 ? "," : "") + std::to_string(i % 7);
  long_array += "]";
  for (const std::string& text :
       {many, wide_object, huge_string, long_array,
        "[" + huge_string + "," + long_array + "," + wide_object + "," + huge_string + "]"}) {
    SCOPED_TRACE(text.size());
    std::optional<Json> document = parsed(text);
    ASSERT_TRUE(document.has_value());
    const Json copy = *document;
    document.reset();
    EXPECT_EQ(dump_json(copy), text);
    EXPECT_EQ(parsed(dump_json(copy)), copy);
  }
  const Json games = parsed(many);
  ASSERT_EQ(games.size(), 20000u);
  EXPECT_EQ(games.elements()[19999]["id"], "game number 19999");
}

TEST(Json, NumbersKeepTheirKindAndCompareByValue) {
  EXPECT_EQ(Json(3).type(), Json::Type::number_unsigned);
  EXPECT_EQ(Json(-3).type(), Json::Type::number_integer);
  EXPECT_EQ(Json(3), parsed("3"));
  EXPECT_EQ(Json(3), Json(3.0));
  // The two share one 64-bit pattern, so a comparison that merely cast one side to the other's
  // type would call them equal.
  EXPECT_NE(Json(-1), Json(std::uint64_t{18446744073709551615U}));
  EXPECT_NE(Json(1), Json(true));
  EXPECT_EQ(parsed("3e1").type(), Json::Type::number_float);
  const Json big = Json::big_integer("-18446744073709551617");
  EXPECT_FALSE(big.is_number());
  EXPECT_EQ(big, Json::big_integer("-18446744073709551617"));
  // This double is the float nearest to the big integer, yet the two stay unequal, since a big
  // integer doesn't count as a number.
  EXPECT_NE(big, Json(-1.8446744073709552e19));
  EXPECT_EQ(dump_json(Json::array({big, 1})), "[-18446744073709551617,1]");
}

TEST(Json, ThreadsCopyOneDocumentAtOnce) {
  const Json document = parsed(R"({"a":[1,2,3],"b":{"c":"a string longer than thirteen bytes"}})");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The lambda holds a reference, so the threads must be joined before document goes out of
    // scope.
    threads.emplace_back([&document] {
      for (int i = 0; i < 20000; ++i) {
        const Json copy = document["b"];
        if (copy["c"].as_string() != "a string longer than thirteen bytes") std::abort();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(document["b"]["c"], "a string longer than thirteen bytes");
}

}  // namespace
}  // namespace quorlane::wire
