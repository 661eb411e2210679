/*
 * Pins how parsed JSON values turn into job, schedule, provider and destination records, and that
 * the written forms read back to equal records. Each test parses a literal text into a `json`
 * value, hands it to a `_from_value` reader and compares the resulting record or the exact error
 * text. Because `json::parse` runs first, every literal must be valid JSON: what is tested is the
 * step after syntax. Error texts are compared word for word, so rewording one in a reader breaks
 * the tables here. The tests share only the two job fixtures and the error helper, and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include "store/record_values.h"

using namespace mossgrove;
using json = nlohmann::json;

namespace {

// Sets just the three fields the reader insists on. The rest stays at the defaults of `BackupJob`,
// so comparing a parsed job with this one also proves that the reader fills absent fields with
// those same defaults.
BackupJob minimal_job() {
  BackupJob j;
  j.id = "i";
  j.name = "n";
  j.source_path = "s";
  return j;
}

// Assigns all 20 fields of the record. A field added to `BackupJob` needs a distinctive value here
// too: left at its default, it would compare equal after a round trip even if the writer or reader
// dropped it.
BackupJob full_job() {
  BackupJob j = minimal_job();
  // The trailing space is deliberate: a destination with some text in it must come back untrimmed.
  j.destination_path = "/d ";
  j.versioning = {true, 9};
  j.last_backup = "2024-01-01T00:00:00+00:00";
  j.enabled = false;
  j.auto_sync = true;
  j.sync_delay_secs = 17;
  j.last_backup_type = "auto";
  j.last_auto_sync = "2024-01-02T00:00:00+00:00";
  j.exclusion_patterns = {"*.tmp"};
  j.schedule = {true, ScheduleType::Weekly, "03:15", {1, 3}, 12};
  j.last_scheduled_run = "2024-01-03T00:00:00+00:00";
  j.cloud_destinations = {{"c", CloudProvider::OneDrive, "x", false, "f", "keyring:cloud_c"}};
  j.compression = true;
  j.encryption_enabled = true;
  j.encryption_password_hash = "$argon2id$h";
  j.verify_after_backup = true;
  j.auto_backup_on_connect = true;
  return j;
}

// The marker turns an input that was wrongly accepted into a readable text mismatch, instead of
// asking a successful result for its error.
std::string job_error(std::string_view text) {
  auto r = backup_job_from_value(json::parse(text));
  return r ? std::string("<no error>") : r.error();
}

}  // namespace

TEST(RecordValues, EveryFieldReadsBackFromTheWrittenForms) {
  const BackupJob job = full_job();
  EXPECT_EQ(backup_job_from_value(json::parse(backup_job_to_compact_json(job))).value(), job);
  EXPECT_EQ(backup_job_from_value(json::parse(backup_job_to_json(job).dump())).value(), job);
  // Compared as text, so both writers must agree on key order and escaping, not merely on content.
  EXPECT_EQ(backup_job_to_json(job).dump(), backup_job_to_compact_json(job));
  EXPECT_EQ(cloud_credentials_to_json({"a", std::nullopt}).dump(),
            cloud_credentials_to_compact_json({"a", std::nullopt}));
  // The array form, every field by position.
  json array = json::array();
  // A plain `json` object sorts its keys, which would put "auto_sync" ahead of "id" and spoil the
  // positions. `ordered_json` keeps the written order, which must therefore be the order the array
  // form expects.
  const auto ordered = nlohmann::ordered_json::parse(backup_job_to_compact_json(job));
  for (const auto& v : ordered) array.push_back(json::parse(v.dump()));
  EXPECT_EQ(backup_job_from_value(array).value(), job);
}

TEST(RecordValues, KeysAreVisitedInByteOrder) {
  // The text reader meets "name" first; here "auto_sync" comes first.
  EXPECT_EQ(job_error(R"({"name":5,"auto_sync":"x","id":"i","source_path":"s"})"),
            "invalid type: string \"x\", expected a boolean");
  auto text = deserialize_app_config(
      R"({"version":3,"jobs":[{"name":5,"auto_sync":"x","id":"i","source_path":"s"}]})");
  ASSERT_FALSE(text);
  // Compares only the first 41 characters, up to "a str", because the text reader adds a position
  // after the message.
  EXPECT_EQ(text.error().substr(0, 41), "invalid type: integer `5`, expected a str");
  // Upper case sorts before lower case: "ID" is met (and skipped) first.
  EXPECT_EQ(job_error(R"({"source_path":"s","name":"n","ID":null,"id":1})"),
            "invalid type: integer `1`, expected a string");
}

// `json::parse` has already folded the two "name" entries into the last one, so the value reader
// cannot see or report the repetition.
TEST(RecordValues, RepeatedKeysKeepTheLastValue) {
  EXPECT_EQ(backup_job_from_value(json::parse(R"({"id":"i","name":"a","source_path":"s","name":"b"})"))
                .value()
                .name,
            "b");
}

// Two spellings of one field are different keys to the parser, so both reach the reader, which
// must refuse the pair itself. It does so even when the two values are equal, and names the
// underscore spelling.
TEST(RecordValues, ScheduleKeyFormsAndTheirClash) {
  const Schedule want{true, ScheduleType::Weekly, "08:00", {0, 4}, 3};
  EXPECT_EQ(schedule_from_value(json::parse(
                R"({"enabled":true,"scheduleType":"weekly","time":"08:00","days":[0,4],"dayOfMonth":3})"))
                .value(),
            want);
  EXPECT_EQ(schedule_from_value(json::parse(
                R"({"enabled":true,"schedule_type":"weekly","time":"08:00","days":[0,4],"day_of_month":3})"))
                .value(),
            want);
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"enabled":true,"schedule_type":"weekly","scheduleType":"weekly","time":"","days":[]})",
       "duplicate field `schedule_type`"},
      {R"({"enabled":true,"schedule_type":"daily","time":"","days":[],"day_of_month":1,"dayOfMonth":1})",
       "duplicate field `day_of_month`"},
      {R"([true,"monthly","1:00",[]])", "invalid length 4, expected struct Schedule with 5 elements"},
      {R"([true,"monthly","1:00",[],1,2])", "invalid length 6, expected fewer elements in array"},
      {R"({"enabled":true,"schedule_type":"daily","time":"","days":[256]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"enabled":true,"schedule_type":"daily","time":"","days":[-1]})",
       "invalid value: integer `-1`, expected u8"},
      {"null", "invalid type: null, expected struct Schedule"},
  };
  for (const auto& c : cases) {
    auto r = schedule_from_value(json::parse(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
  // Days are bound only by the range of a byte, so 7 and 255 pass while 256 and -1 fail above. The
  // last position may be null but not left out: the four-element array is an error.
  EXPECT_EQ(schedule_from_value(json::parse(R"([true,"monthly","1:00",[7,255],null])")).value(),
            (Schedule{true, ScheduleType::Monthly, "1:00", {7, 255}, std::nullopt}));
}

// Absent and null are different: a job without "schedule" or "enabled" takes the default, while an
// explicit null there is a type error. The long array holds the 20 fields plus one extra 0, hence
// length 21.
TEST(RecordValues, JobErrors) {
  // 4294967296 is one past the u32 maximum and is reported as an integer out of range.
  // 18446744073709551616 does not fit 64 bits either, so the parser has already made it a double
  // and the complaint is about the type.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"null", "invalid type: null, expected struct BackupJob"},
      {"{}", "missing field `id`"},
      {R"({"id":"i","source_path":"s"})", "missing field `name`"},
      {R"(["i","n"])", "invalid length 2, expected struct BackupJob with 20 elements"},
      {R"(["i","n","s",null,[false,5],null,true,false,30,null,null,[],)"
       R"([false,"daily","02:00",[],null],null,[],false,false,null,false,false,0])",
       "invalid length 21, expected fewer elements in array"},
      {R"({"id":"i","name":"n","source_path":"s","versioning":{}})", "missing field `enabled`"},
      {R"({"id":"i","name":"n","source_path":"s","versioning":{"enabled":true}})",
       "missing field `max_versions`"},
      {R"({"id":"i","name":"n","source_path":"s","schedule":null})",
       "invalid type: null, expected struct Schedule"},
      {R"({"id":"i","name":"n","source_path":"s","exclusion_patterns":null})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"i","name":"n","source_path":"s","cloud_destinations":null})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"i","name":"n","source_path":"s","enabled":null})",
       "invalid type: null, expected a boolean"},
      {R"({"id":"i","name":"n","source_path":"s","sync_delay_secs":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"i","name":"n","source_path":"s","sync_delay_secs":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":"i","name":"n","source_path":"s","sync_delay_secs":30.0})",
       "invalid type: floating point `30.0`, expected u32"},
      {R"({"id":"i","name":"n","source_path":"s","sync_delay_secs":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u32"},
      {R"({"id":"i","name":"n","source_path":"s","destination_path":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"id":"i","name":"n","source_path":"s","last_backup":false})",
       "invalid type: boolean `false`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(job_error(c.text), c.error) << c.text;
}

TEST(RecordValues, MinimalJobAndItsArrayForm) {
  EXPECT_EQ(backup_job_from_value(json::parse(R"({"id":"i","name":"n","source_path":"s"})")).value(),
            minimal_job());
  // Unlike a schedule, a job array may stop early, as long as the three required fields are there;
  // two elements are refused in `JobErrors`.
  EXPECT_EQ(backup_job_from_value(json::parse(R"(["i","n","s"])")).value(), minimal_job());
  // Unknown keys are skipped whatever they contain. "Enabled" counts as unknown because keys match
  // by case; taken for "enabled", its text "no" would be a type error.
  auto job = backup_job_from_value(json::parse(
      R"({"id":"i","name":"n","source_path":"s","sync_delay_secs":4294967295,"x":{"enabled":null},)"
      R"("versioning":[true,0],"Enabled":"no"})"));
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->sync_delay_secs, 4294967295u);
  EXPECT_EQ(job->versioning, (VersioningSettings{true, 0}));
  EXPECT_EQ(versioning_settings_from_value(json::parse("[false,2]")).value(),
            (VersioningSettings{false, 2}));
}

// A variant is written as its bare name or as an object with that name as the one key and null as
// the value. With two keys the number of keys is the error, not the unknown name "nope".
TEST(RecordValues, Enumerations) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads as Dropbox
  } cases[] = {
      {R"("Dropbox")", nullptr},
      {R"({"Dropbox":null})", nullptr},
      {R"({"Dropbox":1})", "invalid type: integer `1`, expected unit"},
      {R"({"nope":1,"Dropbox":null})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"("dropbox")",
       "unknown variant `dropbox`, expected one of `GoogleDrive`, `OneDrive`, `Dropbox`"},
      {R"({"DropBox":null})",
       "unknown variant `DropBox`, expected one of `GoogleDrive`, `OneDrive`, `Dropbox`"},
      {"null", "invalid type: null, expected string or map"},
      {"3", "invalid type: integer `3`, expected string or map"},
      {"[\"Dropbox\"]", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    auto r = cloud_provider_from_value(json::parse(c.text));
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_EQ(r.value(), CloudProvider::Dropbox) << c.text;
    }
  }
  EXPECT_EQ(schedule_type_from_value(json::parse(R"({"monthly":null})")).value(),
            ScheduleType::Monthly);
  EXPECT_EQ(schedule_type_from_value(json::parse(R"("Daily")")).error(),
            "unknown variant `Daily`, expected one of `daily`, `weekly`, `monthly`");
}

// Object and array elements may be mixed in one list. Order and repeated ids are kept, and an
// empty "refresh_token" is accepted where a missing one is not.
TEST(RecordValues, CloudDestinations) {
  auto list = cloud_destinations_from_value(json::parse(
      R"([{"id":"a","provider":"GoogleDrive","name":"n","enabled":true,"folder_path":"f","refresh_token":""},)"
      R"(["a","OneDrive","m",false,"g","keyring"]])"));
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list, (std::vector<CloudDestination>{
                       {"a", CloudProvider::GoogleDrive, "n", true, "f", ""},
                       {"a", CloudProvider::OneDrive, "m", false, "g", "keyring"}}));
  EXPECT_EQ(cloud_destinations_from_value(json::parse("{}")).error(),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(cloud_destination_from_value(json::parse(R"(["a","OneDrive","m",false,"g"])")).error(),
            "invalid length 5, expected struct CloudDestination with 6 elements");
  EXPECT_EQ(cloud_destination_from_value(json::parse(
                                             R"({"id":"a","provider":"OneDrive","name":"m",)"
                                             R"("enabled":false,"folder_path":"g"})"))
                .error(),
            "missing field `refresh_token`");
}

// Null and blank text both become no value, and text with anything else in it is kept with its
// outer spaces. The escaped multi-byte cases count as blank too, so a check for ASCII whitespace
// alone would fail here.
TEST(RecordValues, DestinationRule) {
  struct Case {
    json value;
    std::optional<std::string> want;
  } cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"\xe3\x80\x80", std::nullopt},
      {"\xc2\x85\xe2\x80\xa8", std::nullopt},
      {" /p ", " /p "},
  };
  for (const auto& c : cases) EXPECT_EQ(optional_nonblank_text_from_value(c.value).value(), c.want);
  EXPECT_EQ(optional_nonblank_text_from_value(json(5)).error(),
            "invalid type: integer `5`, expected a string");
  // The same rule must apply inside a job, here to the fourth array position.
  EXPECT_EQ(backup_job_from_value(json::parse(R"(["i","n","s"," "])")).value().destination_path,
            std::nullopt);
}
