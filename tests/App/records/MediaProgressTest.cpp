/*
 * Checks how MediaProgress records are read from and written to JSON. The first table pins down
 * numericTextValue, which yields a finite double only when the whole string is a number. The
 * decoding rules then alter one key of the sample server document per case. Their checks show that
 * text which is not a plain finite number decodes to 0, and that optional fields given a wrong
 * type end up empty. The round trips fix the exact encoded text, with the server's extra keys
 * dropped and numbers written as floats, and check that decoding that text gives back an equal
 * record.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "App/Shared/records/MediaProgress.hpp"
#include "App/Shared/records/NumberOrText.hpp"
#include "tests/App/records/SampleDocuments.hpp"
#include "tests/support/RecordTestSupport.hpp"

namespace ltv::test {
namespace {

using store::decodeJson;
using store::encodeJson;

TEST(NumberOrText, NumericTexts) {
  // Each case pairs an input with the expected result: a value when the whole text parses to a
  // finite double, nullopt otherwise. Leading whitespace, trailing characters and an embedded NUL
  // (the two-character string "1\0") all give nullopt. Hexadecimal is accepted ("0x10" gives 16),
  // and an underflow gives 0.0, as "1e-400" shows.
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"12.5", 12.5},
      {"-3", -3.0},
      {"1e3", 1000.0},
      {".5", 0.5},
      {"0x10", 16.0},
      {"1e-400", 0.0},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {" 1", std::nullopt},
      {"\t1", std::nullopt},
      {"\n1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.5x", std::nullopt},
      {std::string("1\0", 2), std::nullopt},
      // strtod reads these, but JSON cannot carry them
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"-Infinity", std::nullopt},
      {"1e999", std::nullopt},
  };
  // The input is printed in quotes on failure, so that the empty and whitespace cases can be told
  // apart in the message.
  for (const auto& [text, value] : cases) EXPECT_EQ(numericTextValue(text), value) << '"' << text << '"';
}

TEST(MediaProgressCoding, DecodingRules) {
  // is builds a check from a pointer to a double member, so each case can name the field and the
  // value it expects. For example, is(&MediaProgress::duration, 0) checks that duration came out
  // as 0.
  auto is = [](double MediaProgress::*member, double expected) {
    return [member, expected](const MediaProgress& p) { EXPECT_EQ(p.*member, expected); };
  };
  expectDecodeRules<MediaProgress>(
      mediaProgressDocument(),
      {
          {"IdMissing", "/id", kMissing, {}},
          {"UserIdMissing", "/userId", kMissing, {}},
          {"LibraryItemIdOfAnotherType", "/libraryItemId", 4, {}},
          {"EpisodeIdAsNumber", "/episodeId", 77, [](const MediaProgress& p) { EXPECT_FALSE(p.episodeId); }},
          {"CurrentTimeAsNumber", "/currentTime", 12.5, is(&MediaProgress::currentTime, 12.5)},
          {"CurrentTimeAsText", "/currentTime", "12.5", is(&MediaProgress::currentTime, 12.5)},
          {"DurationAsWordText", "/duration", "abc", is(&MediaProgress::duration, 0)},
          {"DurationAsEmptyText", "/duration", "", is(&MediaProgress::duration, 0)},
          {"DurationWithLeadingSpace", "/duration", " 5", is(&MediaProgress::duration, 0)},
          {"DurationWithTrailingSpace", "/duration", "5 ", is(&MediaProgress::duration, 0)},
          {"DurationAsNanText", "/duration", "nan", is(&MediaProgress::duration, 0)},
          {"LastUpdateWithExponent", "/lastUpdate", "1e3", is(&MediaProgress::lastUpdate, 1000)},
          {"StartedAtAsInfText", "/startedAt", "inf", is(&MediaProgress::startedAt, 0)},
          {"DurationMissing", "/duration", kMissing, {}},
          {"DurationNull", "/duration", nullptr, {}},
          {"ProgressAsBoolean", "/progress", true, {}},
          {"StartedAtAsObject", "/startedAt", Json::object(), {}},
          {"IsFinishedAsText", "/isFinished", "false", {}},
          {"EbookLocationNull", "/ebookLocation", nullptr,
           [](const MediaProgress& p) { EXPECT_FALSE(p.ebookLocation); }},
          {"EbookLocationAsNumber", "/ebookLocation", 3, {}},
          {"EbookProgressMissing", "/ebookProgress", kMissing,
           [](const MediaProgress& p) { EXPECT_FALSE(p.ebookProgress); }},
          {"EbookProgressNull", "/ebookProgress", nullptr,
           [](const MediaProgress& p) { EXPECT_FALSE(p.ebookProgress); }},
          {"EbookProgressAsWordText", "/ebookProgress", "abc",
           [](const MediaProgress& p) { EXPECT_EQ(p.ebookProgress, 0.0); }},
          {"FinishedAtAsBoolean", "/finishedAt", true, [](const MediaProgress& p) { EXPECT_FALSE(p.finishedAt); }},
          {"FinishedAtAsText", "/finishedAt", "1700000009000",
           [](const MediaProgress& p) { EXPECT_EQ(p.finishedAt, 1700000009000.0); }},
      });
}

TEST(MediaProgressRoundTrip, ServerDocumentAndNumbersGivenAsText) {
  MediaProgress p = decodeJson<MediaProgress>(mediaProgressDocument());
  Json encoded = encodeJson(p);
  // currentTime, lastUpdate and startedAt are integers in the document (900, for one) and come
  // back as floats (900.0). mediaItemId, mediaItemType and hideFromContinueListening are gone, and
  // the null finishedAt stays null.
  EXPECT_EQ(encoded.dump(), R"({"id":"li_8f3a-ep_77","userId":"usr_1","libraryItemId":"li_8f3a","episodeId":"ep_77",)"
                            R"("duration":3600.5,"progress":0.25,"currentTime":900.0,"isFinished":false,)"
                            R"("ebookLocation":"epubcfi-6-4-2-1","ebookProgress":0.1,"lastUpdate":1700000005000.0,)"
                            R"("startedAt":1699000000000.0,"finishedAt":null})");
  // Decoding the encoded form must give an equal record, so nothing the encoder writes is lost on
  // the way back.
  EXPECT_EQ(decodeJson<MediaProgress>(encoded), p);

  Json texts = mediaProgressDocument();
  // dump() turns each number into its JSON text, so 3600.5 becomes the string "3600.5" and every
  // numeric field now arrives as text.
  for (const char* key : {"duration", "progress", "currentTime", "ebookProgress", "lastUpdate", "startedAt"})
    texts[key] = texts[key].dump();
  // finishedAt is null in the sample, so it is given a text of its own to cover the optional
  // number read from text.
  texts["finishedAt"] = "1700000009000";
  Json fromTexts = encodeJson(decodeJson<MediaProgress>(texts));
  // Numbers read from text must still be written as JSON floats, not as strings.
  for (const char* key :
       {"duration", "progress", "currentTime", "ebookProgress", "lastUpdate", "startedAt", "finishedAt"})
    EXPECT_TRUE(fromTexts[key].is_number_float()) << key;
  // The exact value 3600.5 shows that the text was parsed to the same number, not merely to some
  // float.
  EXPECT_EQ(fromTexts["duration"], 3600.5);
}

TEST(MediaProgressRoundTrip, DefaultRecord) {
  // A default record writes empty strings for the three ids and 0.0 for the plain numbers. It
  // writes null for episodeId, ebookLocation, ebookProgress and finishedAt.
  EXPECT_EQ(encodeJson(MediaProgress{}).dump(),
            R"({"id":"","userId":"","libraryItemId":"","episodeId":null,"duration":0.0,"progress":0.0,)"
            R"("currentTime":0.0,"isFinished":false,"ebookLocation":null,"ebookProgress":null,)"
            R"("lastUpdate":0.0,"startedAt":0.0,"finishedAt":null})");
}

}  // namespace
}  // namespace ltv::test
