/*
 * Exercises the JSON reading and writing of the configuration records, from a single schedule up
 * to a whole application configuration. Builders in the unnamed namespace make one job with
 * unusual values and one with defaults, and tests send them through the writers and back through
 * read_text or deserialize_app_config. Other tests start from hand-written JSON and check
 * defaults, array forms, alternative key spellings and the exact text of errors. The tests share
 * no mutable state, but several compare against the same builders, so a changed builder value also
 * has to change in the texts that repeat it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "store/config_records.h"
#include "support/text.h"

using namespace mossgrove;

namespace {

// Sets all twenty fields to something other than their defaults, so a field that the writer or the
// reader drops makes the round trip unequal. The array-form test repeats these values by hand and
// has to follow any change here.
BackupJob full_job() {
  BackupJob j;
  j.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Combines the cases string escaping has to handle: a quote, a line break and two-byte UTF-8
  // letters. The hex escape ends before the t because t is not a hex digit.
  j.name = "Photos \"2024\"\n\xc3\xa9t\xc3\xa9";
  j.source_path = "/home/ann/Photos";
  // The outer spaces are deliberate: a destination that is not blank must come back with its
  // spaces untouched.
  j.destination_path = " /media/usb/backup ";
  j.versioning = {true, 0};
  j.last_backup = "2024-03-05T07:08:09.120+00:00";
  j.enabled = false;
  j.auto_sync = true;
  // The largest 32-bit unsigned value; one more is rejected in the error table below.
  j.sync_delay_secs = 4294967295u;
  j.last_backup_type = "scheduled";
  j.last_auto_sync = "2024-03-04T01:02:03+00:00";
  j.exclusion_patterns = {"*.tmp", "**/node_modules/**", "back\\slash"};
  // The time and the days lie outside any clock or week on purpose. The reader takes the time as
  // plain text and limits days by their 8-bit width, so these values must survive.
  j.schedule = {true, ScheduleType::Monthly, "25:99", {0, 6, 255}, 31};
  j.last_scheduled_run = "2024-03-01T02:00:00+00:00";
  // Both entries carry the id d1, which shows that reading neither merges nor rejects repeated
  // ids. The second also has empty strings, which must stay empty strings.
  j.cloud_destinations = {
      {"d1", CloudProvider::GoogleDrive, "Drive", true, "Backups", "keyring:cloud_d1"},
      {"d1", CloudProvider::Dropbox, "Box", false, "", ""},
  };
  j.compression = true;
  j.encryption_enabled = true;
  j.encryption_password_hash = "$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA";
  j.verify_after_backup = true;
  j.auto_backup_on_connect = true;
  return j;
}

// Sets just the three fields a job text must supply and leaves the rest at the defaults of
// BackupJob, so it serves as the expected value wherever keys are missing.
BackupJob minimal_job(std::string id, std::string name, std::string source) {
  BackupJob j;
  j.id = std::move(id);
  j.name = std::move(name);
  j.source_path = std::move(source);
  return j;
}

// Pairs the full job with a minimal one, so a single configuration covers set values, nulls and
// the separator between jobs. The fixture file must hold exactly this configuration.
AppConfig two_job_config() {
  AppConfig c;
  c.version = 3;
  c.jobs = {full_job(), minimal_job("j2", "Documents", "/home/ann/Documents")};
  c.cloud_credentials = {"client-id.apps.example", std::nullopt};
  c.desktop_notifications = false;
  // Zero is a set limit and is distinct from the null that an unset limit writes.
  c.upload_speed_limit_kbps = 0;
  c.ransomware_protection = true;
  return c;
}

// Reads in binary mode so line ends reach the comparison unchanged. A file that cannot be opened
// gives an empty string and no error, so the caller has to check for that.
std::string read_fixture(const char* name) {
  std::ifstream f(std::string(MOSSGROVE_TEST_DATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Reads one record of type T from a complete text and hands back the first error met. It lets the
// tests read nested records on their own, without wrapping them in a configuration.
template <class T>
Result<T> read_text(std::string_view text) {
  JsonReader in(text);
  T out{};
  if (auto st = read_value(in, out); !st) return fail(st.error());
  // Has to follow read_value, since it judges what is left after the value; a failure here
  // discards the record already read.
  if (auto st = in.finish(); !st) return fail(st.error());
  return out;
}

// Turns a read into comparable text. A configuration that unexpectedly reads well gives a marker
// that matches no expected message, so the case fails with a clear difference.
std::string config_error(std::string_view text) {
  auto r = deserialize_app_config(text);
  return r ? std::string("<no error>") : r.error();
}

// A configuration text around one job text.
std::string with_job(std::string_view job) {
  // The text before the job is 21 characters long, so the job starts at column 22. The columns
  // expected in the error table depend on this exact spelling.
  return "{\"version\":3,\"jobs\":[" + std::string(job) + "]}";
}

}  // namespace

// Writes each record type in both layouts and reads it back. The nested records are also tested
// alone, because each has its own reading and writing entry and a failure there points straight to
// the record at fault.
TEST(ConfigRecords, EveryRecordRoundTripsInBothLayouts) {
  const AppConfig config = two_job_config();
  for (auto layout : {JsonLayout::Compact, JsonLayout::Pretty}) {
    // Names the layout in failure messages, as both passes run the same lines.
    SCOPED_TRACE(layout == JsonLayout::Pretty ? "pretty" : "compact");
    EXPECT_EQ(deserialize_app_config(to_json_text(config, layout)).value(), config);
    const BackupJob job = full_job();
    EXPECT_EQ(read_text<BackupJob>(to_json_text(job, layout)).value(), job);
    EXPECT_EQ(read_text<VersioningSettings>(to_json_text(job.versioning, layout)).value(),
              job.versioning);
    EXPECT_EQ(read_text<Schedule>(to_json_text(job.schedule, layout)).value(), job.schedule);
    EXPECT_EQ(read_text<CloudDestination>(to_json_text(job.cloud_destinations[0], layout)).value(),
              job.cloud_destinations[0]);
    EXPECT_EQ(read_text<CloudCredentials>(to_json_text(config.cloud_credentials, layout)).value(),
              config.cloud_credentials);
  }
}

// The rule for blank destinations belongs to the reader: the writer puts the text out as it stands
// and reading turns it into none. A job with a blank destination therefore does not survive a
// round trip unchanged.
TEST(ConfigRecords, BlankDestinationIsWrittenAsTextAndReadsBackAsNone) {
  BackupJob job = minimal_job("a", "b", "c");
  job.destination_path = " \t";
  const std::string text = backup_job_to_compact_json(job);
  // In the raw string the tab is the two characters backslash and t, which is how the writer
  // escapes it.
  EXPECT_NE(text.find(R"("destination_path":" \t")"), std::string::npos);
  EXPECT_EQ(read_text<BackupJob>(text).value().destination_path, std::nullopt);
}

// Guards the stored file format in both directions. The pretty writer ends at the closing brace,
// as the empty configuration in the next test shows, so a line break added at the end of the
// fixture would break the match.
TEST(ConfigRecords, PrettyConfigurationMatchesTheFixtureByteForByte) {
  const std::string fixture = read_fixture("config_two_jobs.json");
  // Stops here when the fixture is missing or empty, before the comparisons bury that cause under
  // a long text difference.
  ASSERT_FALSE(fixture.empty());
  EXPECT_EQ(serialize_app_config_pretty(two_job_config()), fixture);
  EXPECT_EQ(deserialize_app_config(fixture).value(), two_job_config());
}

// Fixes key order, default values and the writing of unset values as null instead of leaving their
// keys out. A new field or a changed default has to be reflected in these texts.
TEST(ConfigRecords, CompactForms) {
  EXPECT_EQ(to_json_text(default_schedule(), JsonLayout::Compact),
            R"({"enabled":false,"schedule_type":"daily","time":"02:00","days":[],"day_of_month":null})");
  EXPECT_EQ(cloud_credentials_to_compact_json({}),
            R"({"google_client_id":null,"google_client_secret":null})");
  EXPECT_EQ(backup_jobs_to_compact_json({}), "[]");
  // Spells out the defaults of a job: enabled, five versions with versioning off, a sync delay of
  // 30 and a daily schedule at 02:00 that is switched off.
  EXPECT_EQ(backup_job_to_compact_json(minimal_job("i", "n", "s")),
            R"({"id":"i","name":"n","source_path":"s","destination_path":null,)"
            R"("versioning":{"enabled":false,"max_versions":5},"last_backup":null,"enabled":true,)"
            R"("auto_sync":false,"sync_delay_secs":30,"last_backup_type":null,"last_auto_sync":null,)"
            R"("exclusion_patterns":[],"schedule":{"enabled":false,"schedule_type":"daily",)"
            R"("time":"02:00","days":[],"day_of_month":null},"last_scheduled_run":null,)"
            R"("cloud_destinations":[],"compression":false,"encryption_enabled":false,)"
            R"("encryption_password_hash":null,"verify_after_backup":false,"auto_backup_on_connect":false})");
  BackupJob escaped = minimal_job("i", "a\nb\"c\xc3\xa9\x1f", "s");
  EXPECT_NE(backup_job_to_compact_json(escaped).find(R"("name":"a\nb\"c)" "\xc3\xa9" R"(\u001f")"),
            std::string::npos);
  AppConfig empty;
  // The pretty layout indents by two spaces a level, yet keeps an empty array on one line as [].
  EXPECT_EQ(serialize_app_config_pretty(empty),
            "{\n  \"version\": 3,\n  \"jobs\": [],\n  \"cloud_credentials\": {\n"
            "    \"google_client_id\": null,\n    \"google_client_secret\": null\n  },\n"
            "  \"desktop_notifications\": true,\n  \"upload_speed_limit_kbps\": null,\n"
            "  \"ransomware_protection\": true\n}");
}

// Checks what fills in for keys that are left out, in object form and in array form. The expected
// values come from default-constructed records, which ties the reader's defaults to those of the
// types.
TEST(ConfigRecords, MissingKeysTakeTheirValues) {
  const BackupJob want = minimal_job("i", "n", "s");
  EXPECT_EQ(read_text<BackupJob>(R"({"id":"i","name":"n","source_path":"s"})").value(), want);
  // An array may stop after the three required fields; the remaining seventeen take their
  // defaults. With two elements it is an error, as the table below shows.
  EXPECT_EQ(read_text<BackupJob>(R"(["i","n","s"])").value(), want);
  // This default applies when the versioning key is absent. A versioning object that is present
  // but empty is an error, because its own two fields are required.
  EXPECT_EQ(want.versioning, (VersioningSettings{false, 5}));
  EXPECT_TRUE(want.exclusion_patterns.empty());

  // A configuration needs version and jobs; the other four fields fall back to their defaults.
  auto config = deserialize_app_config(R"({"version":3,"jobs":[]})").value();
  EXPECT_EQ(config, AppConfig{});
  // Null and zero must stay apart: null reads as unset, while zero in the next check reads as a
  // limit of zero.
  EXPECT_EQ(deserialize_app_config(R"({"version":3,"jobs":[],"upload_speed_limit_kbps":null})")
                .value()
                .upload_speed_limit_kbps,
            std::nullopt);
  EXPECT_EQ(deserialize_app_config(R"({"version":3,"jobs":[],"upload_speed_limit_kbps":0})")
                .value()
                .upload_speed_limit_kbps,
            0u);
  EXPECT_EQ(read_text<CloudCredentials>("{}").value(), CloudCredentials{});
  EXPECT_EQ(read_text<CloudCredentials>("[]").value(), CloudCredentials{});
  // An empty string here stays a set value, unlike an empty destination path, which reads as none.
  EXPECT_EQ(read_text<CloudCredentials>(R"({"google_client_id":""})").value(),
            (CloudCredentials{"", std::nullopt}));
  EXPECT_EQ(read_text<CloudCredentials>(R"([null,"s"])").value(),
            (CloudCredentials{std::nullopt, "s"}));
}

// Records can also be given as arrays, with elements matched to fields by position. Reordering the
// fields of a record therefore changes the meaning of such texts, even where the object form would
// still read the same.
TEST(ConfigRecords, ArrayFormsOfEveryRecord) {
  EXPECT_EQ(read_text<VersioningSettings>("[true,3]").value(), (VersioningSettings{true, 3}));
  EXPECT_EQ(read_text<Schedule>(R"([true,"monthly","08:30",[],15])").value(),
            (Schedule{true, ScheduleType::Monthly, "08:30", {}, 15}));
  // Null in the last place gives no day of the month, just as it does under the key.
  EXPECT_EQ(read_text<Schedule>(R"([true,"weekly","08:30",[1],null])").value(),
            (Schedule{true, ScheduleType::Weekly, "08:30", {1}, std::nullopt}));
  EXPECT_EQ(read_text<CloudDestination>(R"(["d","GoogleDrive","n",true,"f","t"])").value(),
            (CloudDestination{"d", CloudProvider::GoogleDrive, "n", true, "f", "t"}));
  BackupJob job = full_job();
  // The array text below has no spaces around the path, so the expected job drops the ones from
  // full_job.
  job.destination_path = "/media/usb/backup";
  // Mixes the forms on purpose: the schedule type is an object with a null value, the first cloud
  // destination is an array and the second an object. The name needs an ordinary literal for its
  // UTF-8 bytes, so the JSON backslashes in it are doubled.
  std::string array = R"([")" + job.id + R"(",")" + std::string("Photos \\\"2024\\\"\\n\xc3\xa9t\xc3\xa9") +
                      R"(","/home/ann/Photos","/media/usb/backup",[true,0],)"
                      R"("2024-03-05T07:08:09.120+00:00",false,true,4294967295,"scheduled",)"
                      R"("2024-03-04T01:02:03+00:00",["*.tmp","**/node_modules/**","back\\slash"],)"
                      R"([true,{"monthly":null},"25:99",[0,6,255],31],"2024-03-01T02:00:00+00:00",)"
                      R"([["d1","GoogleDrive","Drive",true,"Backups","keyring:cloud_d1"],)"
                      R"({"id":"d1","provider":{"Dropbox":null},"name":"Box","enabled":false,)"
                      R"("folder_path":"","refresh_token":""}],true,true,)"
                      R"("$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA",true,true])";
  EXPECT_EQ(read_text<BackupJob>(array).value(), job);
  AppConfig c = two_job_config();
  c.jobs.clear();
  // The credentials array has one element, so the secret stays unset; both credentials are
  // optional and even an empty array would do.
  EXPECT_EQ(read_text<AppConfig>(R"([3,[],["client-id.apps.example"],false,0,true])").value(), c);
}

// Pins message, line and column for each kind of bad input. Rewording an error or moving the point
// where it is raised changes these texts, even if the input is still rejected.
TEST(ConfigRecords, ReadErrorsNameTheFaultRecordAndPlace) {
  // Columns count from 1. A wrong value is reported where it starts, a missing field at the
  // closing brace, and a repeated key at the opening quote of the repeat: in the text with version
  // given twice, that is column 24. An array that is too short fails at its closing bracket, one
  // that is too long at the first extra element. A repeated schedule key is named in its
  // snake_case form, whichever spelling came second.
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      // syntax and trailing characters
      {"{\"version\":3,\"jobs\":[]} x", "trailing characters at line 1 column 25"},
      {"{\"version\":3,/*c*/\"jobs\":[]}", "key must be a string at line 1 column 14"},
      {"{\"version\":3,\"jobs\":[],}", "trailing comma at line 1 column 24"},
      // the configuration itself
      {"{}", "missing field `version` at line 1 column 2"},
      {"{\n  \"version\": 3\n}", "missing field `jobs` at line 3 column 1"},
      {"[3]", "invalid length 1, expected struct AppConfig with 6 elements at line 1 column 3"},
      {"\"x\"", "invalid type: string \"x\", expected struct AppConfig at line 1 column 1"},
      {"{\"version\":3,\"jobs\":[],\"cloud_credentials\":null}",
       "invalid type: null, expected struct CloudCredentials at line 1 column 44"},
      {"{\"version\":3,\"jobs\":[],\"cloud_credentials\":[null,null,null]}",
       "invalid length 3, expected fewer elements in array at line 1 column 55"},
      {"{\"version\":3,\"jobs\":[],\"version\":3}", "duplicate field `version` at line 1 column 24"},
      {"{\"version\":-3,\"jobs\":[]}", "invalid value: integer `-3`, expected u32 at line 1 column 12"},
      {"{\"version\":3,\"jobs\":{}}", "invalid type: map, expected a sequence at line 1 column 21"},
      // jobs
      {with_job("null"), "invalid type: null, expected struct BackupJob at line 1 column 22"},
      {with_job("{\"name\":\"n\",\"source_path\":\"s\"}"),
       "missing field `id` at line 1 column 51"},
      {with_job("{}"), "missing field `id` at line 1 column 23"},
      {with_job("{\"id\":\"i\",\"source_path\":\"s\"}"), "missing field `name` at line 1 column 49"},
      {with_job("{\"id\":\"i\",\"id\":\"i\",\"name\":\"n\",\"source_path\":\"s\"}"),
       "duplicate field `id` at line 1 column 32"},
      {with_job("{\"id\":\"i\",\"name\":\"n\",\"sourcePath\":\"s\"}"),
       "missing field `source_path` at line 1 column 59"},
      {with_job("[\"i\",\"n\"]"),
       "invalid length 2, expected struct BackupJob with 20 elements at line 1 column 30"},
      {with_job("[\"i\",\"n\",\"s\",null,[false,5],null,true,false,30,null,null,[],"
                "[false,\"daily\",\"02:00\",[],null],null,[],false,false,null,false,false,0]"),
       "invalid length 21, expected fewer elements in array at line 1 column 151"},
      // field values
      {with_job(R"({"id":"i","name":"n","source_path":"s","enabled":null})"),
       "invalid type: null, expected a boolean at line 1 column 71"},
      {with_job(R"({"id":"i","name":"n","source_path":"s","sync_delay_secs":null})"),
       "invalid type: null, expected u32 at line 1 column 79"},
      {with_job(R"({"id":"i","name":"n","source_path":"s","sync_delay_secs":30.0})"),
       "invalid type: floating point `30.0`, expected u32 at line 1 column 79"},
      {with_job(R"({"id":"i","name":"n","source_path":"s","sync_delay_secs":-1})"),
       "invalid value: integer `-1`, expected u32 at line 1 column 79"},
      {with_job(R"({"id":"i","name":"n","source_path":"s","sync_delay_secs":4294967296})"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 79"},
      {with_job(R"({"id":"i","name":"n","source_path":"s","destination_path":5})"),
       "invalid type: integer `5`, expected a string at line 1 column 80"},
      {with_job(R"({"id":"i","name":"n","source_path":"s","exclusion_patterns":null})"),
       "invalid type: null, expected a sequence at line 1 column 82"},
      {with_job(R"({"id":"i","name":"n","source_path":"s","exclusion_patterns":["a",1]})"),
       "invalid type: integer `1`, expected a string at line 1 column 87"},
      {with_job(R"({"id":"i","name":"n","source_path":"s","cloud_destinations":null})"),
       "invalid type: null, expected a sequence at line 1 column 82"},
      // versioning
      {with_job(R"({"id":"i","name":"n","source_path":"s","versioning":null})"),
       "invalid type: null, expected struct VersioningSettings at line 1 column 74"},
      {with_job(R"({"id":"i","name":"n","source_path":"s","versioning":{}})"),
       "missing field `enabled` at line 1 column 75"},
      {with_job(R"({"id":"i","name":"n","source_path":"s","versioning":{"enabled":true}})"),
       "missing field `max_versions` at line 1 column 89"},
      {with_job(R"({"id":"i","name":"n","source_path":"s","versioning":[true]})"),
       "invalid length 1, expected struct VersioningSettings with 2 elements at line 1 column 79"},
      // schedule
      {with_job(R"({"id":"i","name":"n","source_path":"s","schedule":null})"),
       "invalid type: null, expected struct Schedule at line 1 column 72"},
      {with_job(R"({"id":"i","name":"n","source_path":"s","schedule":[true,"monthly","1:00",[]]})"),
       "invalid length 4, expected struct Schedule with 5 elements at line 1 column 97"},
      {R"({"version":3,"jobs":[{"id":"i","name":"n","source_path":"s","schedule":)"
       "\n"
       R"({"enabled":true,"schedule_type":"weekly","scheduleType":"weekly","time":"","days":[]}}]})",
       "duplicate field `schedule_type` at line 2 column 42"},
      {with_job(R"({"id":"i","name":"n","source_path":"s","schedule":{"enabled":true,)"
                R"("schedule_type":"weekly","time":"","days":[],"dayOfMonth":1,"day_of_month":1}})"),
       "duplicate field `day_of_month` at line 1 column 148"},
      {with_job(R"({"id":"i","name":"n","source_path":"s","schedule":{"Enabled":true,)"
                R"("schedule_type":"weekly","time":"","days":[]}})"),
       "missing field `enabled` at line 1 column 132"},
      {with_job(R"({"id":"i","name":"n","source_path":"s","schedule":{"enabled":true,)"
                R"("schedule_type":"WEEKLY","time":"","days":[]}})"),
       "unknown variant `WEEKLY`, expected one of `daily`, `weekly`, `monthly` at line 1 column 104"},
      {with_job(R"({"id":"i","name":"n","source_path":"s","schedule":{"enabled":true,)"
                R"("schedule_type":{"monthly":1},"time":"","days":[]}})"),
       "invalid type: integer `1`, expected unit at line 1 column 115"},
      {with_job(R"({"id":"i","name":"n","source_path":"s","schedule":{"enabled":true,)"
                R"("schedule_type":"daily","time":"","days":[256]}})"),
       "invalid value: integer `256`, expected u8 at line 1 column 130"},
      {with_job(R"({"id":"i","name":"n","source_path":"s","schedule":{"enabled":true,)"
                R"("schedule_type":"daily","time":"","days":[-1]}})"),
       "invalid value: integer `-1`, expected u8 at line 1 column 130"},
      {with_job(R"({"id":"i","name":"n","source_path":"s","schedule":{"enabled":true,)"
                R"("schedule_type":"daily","time":"","days":[],"day_of_month":256}})"),
       "invalid value: integer `256`, expected u8 at line 1 column 147"},
      // cloud destinations
      {with_job(R"({"id":"i","name":"n","source_path":"s","cloud_destinations":[)"
                R"({"id":"d","provider":"GoogleDrive","name":"n","enabled":true,"folder_path":"f"}]})"),
       "missing field `refresh_token` at line 1 column 161"},
      {with_job(R"({"id":"i","name":"n","source_path":"s","cloud_destinations":[)"
                R"({"id":"d","provider":"GoogleDrive","name":"n","enabled":true,"folder_path":"f",)"
                R"("refresh_token":null}]})"),
       "invalid type: null, expected a string at line 1 column 178"},
      {with_job(R"({"id":"i","name":"n","source_path":"s","cloud_destinations":[)"
                R"({"id":"d","provider":"google_drive","name":"n","enabled":true,"folder_path":"f",)"
                R"("refresh_token":""}]})"),
       "unknown variant `google_drive`, expected one of `GoogleDrive`, `OneDrive`, `Dropbox` at line 1 column 104"},
      {with_job(R"({"id":"i","name":"n","source_path":"s","cloud_destinations":[)"
                R"({"id":"d","provider":null,"name":"n","enabled":true,"folder_path":"f",)"
                R"("refresh_token":""}]})"),
       "invalid type: null, expected variant identifier at line 1 column 104"},
      {with_job(R"({"id":"i","name":"n","source_path":"s","cloud_destinations":[)"
                R"(["d","GoogleDrive","n",true,"f"]]})"),
       "invalid length 5, expected struct CloudDestination with 6 elements at line 1 column 114"},
  };
  // Prints the input with a mismatch, and goes on to the remaining cases after one fails.
  for (const auto& c : cases) EXPECT_EQ(config_error(c.text), c.error) << c.text;
}

// A destination made up of white space alone reads as none, while any other text is kept with its
// outer white space. Trimming serves the decision and is never applied to the stored value.
TEST(ConfigRecords, DestinationRuleTrimsUnicodeWhiteSpaceOnlyToDecide) {
  // Every White_Space character, alone, reads as no destination.
  const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                             0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                             0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Collects all 25 characters so the table below can also test them as one long string.
  std::string all;
  for (char32_t cp : spaces) {
    std::string s;
    append_utf8(s, cp);
    all += s;
    BackupJob job = minimal_job("i", "n", "s");
    job.destination_path = s;  // written escaped or raw, as the writer does
    // Goes through the writer, so control characters arrive as JSON escapes. The reader has to
    // decode the string before it judges whether it is blank.
    EXPECT_EQ(read_text<BackupJob>(backup_job_to_compact_json(job)).value().destination_path,
              std::nullopt)
        << static_cast<unsigned>(cp);
  }
  // An empty value and a value of two quotes are different cases: the first leaves the key out,
  // the second gives an empty string. Both must read as none.
  struct Case {
    std::string value;  // JSON text of the value; empty: the key is left out
    std::optional<std::string> want;
  } cases[] = {
      {"null", std::nullopt},
      {"", std::nullopt},
      {R"("")", std::nullopt},
      {R"("   ")", std::nullopt},
      {R"(" \t\r\n")", std::nullopt},
      {to_json_text(all, JsonLayout::Compact), std::nullopt},
      {R"(" /media/usb ")", " /media/usb "},
      {"\"\xe3\x80\x80x\xc2\xa0\"", "\xe3\x80\x80x\xc2\xa0"},
      {R"("\u200b")", "\xe2\x80\x8b"},  // zero-width space is not White_Space
  };
  for (const auto& c : cases) {
    const std::string text =
        c.value.empty() ? R"({"id":"i","name":"n","source_path":"s"})"
                        : R"({"id":"i","name":"n","source_path":"s","destination_path":)" + c.value +
                              "}";
    EXPECT_EQ(read_text<BackupJob>(text).value().destination_path, c.want) << text;
  }
  // The fourth array element is the destination, and the same rule has to apply to it as to the
  // key.
  EXPECT_EQ(read_text<BackupJob>(R"(["i","n","s","  "])").value().destination_path, std::nullopt);
  EXPECT_EQ(read_text<BackupJob>(R"(["i","n","s","/d "])").value().destination_path, "/d ");
}

// The accepting side of the width checks: 4294967295 and 255 pass here, while 4294967296 and 256
// fail in the error table.
TEST(ConfigRecords, WidthBoundsAreAccepted) {
  auto job = read_text<BackupJob>(
      R"({"id":"i","name":"n","source_path":"s","sync_delay_secs":4294967295,)"
      R"("versioning":{"enabled":true,"max_versions":0},)"
      R"("schedule":{"enabled":false,"schedule_type":"daily","time":"","days":[0,7,255],"day_of_month":255}})");
  // Ends the test with the reader's message on failure, since the lines below dereference the
  // result.
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->sync_delay_secs, 4294967295u);
  EXPECT_EQ(job->versioning.max_versions, 0u);
  // The values 7 and 255 show that days are bounded by their 8-bit type and not by the length of a
  // week.
  EXPECT_EQ(job->schedule.days, (std::vector<std::uint8_t>{0, 7, 255}));
  EXPECT_EQ(job->schedule.day_of_month, 255);
}

// A schedule accepts scheduleType and dayOfMonth beside the snake_case keys, and an enumeration
// may be a string or an object whose one key is the variant and whose value is null.
TEST(ConfigRecords, ScheduleKeyFormsAndEnumerationForms) {
  const Schedule want{true, ScheduleType::Weekly, "08:00", {0, 4}, std::nullopt};
  // Leaves out the day of the month, which reads as unset; the other four schedule fields are
  // required.
  EXPECT_EQ(read_text<Schedule>(R"({"enabled":true,"scheduleType":"weekly","time":"08:00","days":[0,4]})")
                .value(),
            want);
  EXPECT_EQ(read_text<Schedule>(
                R"({"enabled":true,"schedule_type":{"weekly":null},"time":"08:00","days":[0,4],"day_of_month":null})")
                .value(),
            want);
  // The keys come in reverse order, so fields must be found by name and not by place.
  EXPECT_EQ(read_text<Schedule>(
                R"({"dayOfMonth":9,"days":[],"time":"t","scheduleType":"monthly","enabled":false})")
                .value(),
            (Schedule{false, ScheduleType::Monthly, "t", {}, 9}));
  // Written back with the snake_case keys only.
  EXPECT_EQ(to_json_text(want, JsonLayout::Compact),
            R"({"enabled":true,"schedule_type":"weekly","time":"08:00","days":[0,4],"day_of_month":null})");
  // The camelCase spelling is not an alias here: folderPath is skipped as an unknown key and
  // folder_path keeps its value f. If it were an alias, this text would fail as a duplicate field.
  EXPECT_EQ(read_text<CloudDestination>(
                R"({"id":"d","provider":{"OneDrive":null},"name":"n","enabled":true,)"
                R"("folder_path":"f","refresh_token":"keyring:","folderPath":"x"})")
                .value(),
            (CloudDestination{"d", CloudProvider::OneDrive, "n", true, "f", "keyring:"}));
}

// Unknown keys are passed over together with their values, however deeply nested. Matching is
// case-sensitive, so ID, Name and ENABLED are unknown keys, and their ill-typed values raise no
// error and change no field.
TEST(ConfigRecords, UnknownKeysAreSkippedWhateverTheyHold) {
  auto job = read_text<BackupJob>(
      R"({"ID":5,"extra":{"a":[null,{"b":-1.5e-3}]},"id":"i","Name":null,"name":"n",)"
      R"("source_path":"s","sourcePath":[],"enabled":false,"ENABLED":"x"})");
  ASSERT_TRUE(job) << job.error();
  BackupJob want = minimal_job("i", "n", "s");
  want.enabled = false;
  EXPECT_EQ(*job, want);
  // Skipped keys are not remembered, so reading a job and writing it again drops them.
  EXPECT_EQ(backup_job_to_compact_json(*job).find("extra"), std::string::npos);
}

// The lookup takes the exact snake_case key. Other casing, camelCase and the empty string give no
// field, in line with what reading a job treats as unknown.
TEST(ConfigRecords, JobFieldsByKey) {
  EXPECT_EQ(backup_job_field_from_text("id"), BackupJobField::Id);
  EXPECT_EQ(backup_job_field_from_text("schedule"), BackupJobField::Schedule);
  EXPECT_EQ(backup_job_field_from_text("auto_backup_on_connect"), BackupJobField::AutoBackupOnConnect);
  EXPECT_EQ(backup_job_field_from_text("sourcePath"), std::nullopt);
  EXPECT_EQ(backup_job_field_from_text("ID"), std::nullopt);
  EXPECT_EQ(backup_job_field_from_text(""), std::nullopt);
}
