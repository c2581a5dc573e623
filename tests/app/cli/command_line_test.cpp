// The program's options: every option of the command line, its range, and the one-line reasons.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

#include "app/cli/command_line.h"

namespace tessamer {
namespace {

bool Parse(std::vector<std::string> args, CommandLine& options, std::string& error) {
  return ParseCommandLine(args, options, error);
}

// The boxes a run of these options starts with.
std::vector<Box> BoxesOf(const CommandLine& options) {
  std::vector<Box> boxes;
  size_t failed = 0;
  std::string why;
  EXPECT_TRUE(ResolveBoxes(options.boxes, options.boxPort, boxes, failed, why)) << why;
  return boxes;
}

TEST(CommandLine, NoOptionsMeanTheWindowWithTheSystemsPorts) {
  CommandLine options;
  std::string error;
  ASSERT_TRUE(Parse({}, options, error));
  EXPECT_FALSE(options.headless);
  EXPECT_EQ(options.channels, 6);
  EXPECT_EQ(options.dataPort, 5000);
  EXPECT_EQ(options.utilityPort, 5009);
  EXPECT_EQ(options.boxPort, 5000);
  EXPECT_EQ(options.boxUtilityPort, 5009);
  EXPECT_EQ(options.defaultBox, kDefaultBoxAddress);
}

TEST(CommandLine, HeadlessRunTakesEveryOptionInBothSpellings) {
  CommandLine options;
  std::string error;
  ASSERT_TRUE(Parse({"--headless", "--box", "127.0.0.2:6001", "--box=127.0.0.3", "--box", "localhost:6002",
                     "--channels", "4", "--data-port=0", "--utility-port", "0", "--box-port", "7000",
                     "--box-utility-port=7009", "--default-box", "127.0.0.2", "--log", "/tmp/x.txt",
                     "--listen", "127.0.0.1", "--status-port=0", "--status-listen", "127.0.0.5", "--keep-trying", "0.2",
                     "--silent-after", "2.5", "--serve-available"},
                    options, error))
      << error;
  EXPECT_TRUE(options.headless);
  EXPECT_EQ(options.channels, 4);
  EXPECT_EQ(options.dataPort, 0);
  EXPECT_EQ(options.utilityPort, 0);
  EXPECT_EQ(options.logFile, "/tmp/x.txt");

  EXPECT_EQ(options.statusPort, 0);
  EXPECT_EQ(options.statusListen, "127.0.0.5");
  EXPECT_EQ(options.keepTrying, std::chrono::milliseconds(200));
  const std::vector<Box> boxes = BoxesOf(options);
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(DottedText(boxes[0].address), "127.0.0.2");
  EXPECT_EQ(boxes[0].port, 6001);
  EXPECT_EQ(boxes[0].row, 0);
  EXPECT_EQ(DottedText(boxes[1].address), "127.0.0.3");
  EXPECT_EQ(boxes[1].port, 7000);  // no port given: the --box-port
  EXPECT_EQ(boxes[1].row, 1);
  EXPECT_EQ(DottedText(boxes[2].address), "127.0.0.1");  // a host name, looked up
  EXPECT_EQ(boxes[2].port, 6002);

  const HubConfig config = HubConfigOf(options);
  EXPECT_EQ(config.listenAddress, "127.0.0.1");
  EXPECT_EQ(config.dataPort, 0);
  EXPECT_EQ(config.utilityPort, 0);
  EXPECT_EQ(config.boxUtilityPort, 7009);
  EXPECT_EQ(config.defaultBoxAddress, "127.0.0.2");
  EXPECT_EQ(config.health.silentAfter, std::chrono::milliseconds(2500));
  EXPECT_TRUE(config.serveAvailable->load());
  EXPECT_EQ(config.hub.waitingRetry, std::chrono::milliseconds(200));  // keep-trying's pace
  CommandLine plain;
  ASSERT_TRUE(Parse({"--headless", "--box", "127.0.0.2"}, plain, error)) << error;
  EXPECT_FALSE(HubConfigOf(plain).serveAvailable->load());  // off unless asked for
}

TEST(CommandLine, VersionHelpAndStatusNeedNothingElse) {
  CommandLine options;
  std::string error;
  ASSERT_TRUE(Parse({"--version"}, options, error));
  EXPECT_TRUE(options.version);
  for (const auto& [target, query] : std::vector<std::pair<std::string, std::string>>{
           {"8080", "127.0.0.1:8080"}, {"hub.local:9100", "hub.local:9100"}}) {
    CommandLine status;
    ASSERT_TRUE(Parse({"--status", target}, status, error)) << error;
    EXPECT_EQ(status.statusQuery, query);
  }
  CommandLine other;
  ASSERT_TRUE(Parse({"--headless", "--help"}, other, error));  // no --box needed to ask for help
  EXPECT_TRUE(other.help);
  EXPECT_THAT(UsageText(), ::testing::HasSubstr("--box-utility-port PORT"));
}

TEST(CommandLine, DemoStandsInForTheBoxesOfAHeadlessRun) {
  CommandLine options;
  std::string error;
  EXPECT_TRUE(Parse({"--headless", "--demo"}, options, error)) << error;
  EXPECT_TRUE(options.demo);
}

struct BadCase {
  std::vector<std::string> args;
  std::string reason;
};

TEST(CommandLine, BadOptionsGiveOneLineReasons) {
  const std::vector<BadCase> cases = {
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{"extra"}, "unknown option extra"},
      {{"--headless", "--channels"}, "--channels: 1 required N missing"},
      {{"--headless", "--box", "1.2.3.4", "--channels", "0"}, "--channels takes 1 to 6"},
      {{"--headless", "--box", "1.2.3.4", "--channels", "7"}, "--channels takes 1 to 6"},
      {{"--headless", "--box", "1.2.3.4", "--channels", "3x"}, "--channels takes 1 to 6"},
      {{"--data-port", "65536"}, "--data-port takes 0 to 65535"},
      {{"--data-port", "-1"}, "--data-port takes 0 to 65535"},
      {{"--box-port", "0"}, "--box-port takes 1 to 65535"},
      {{"--box-utility-port", "0"}, "--box-utility-port takes 1 to 65535"},
      {{"--headless", "--box", "256.0.0.1"}, "--box takes ADDRESS[:PORT]"},
      {{"--headless", "--box", "1.2.3"}, "--box takes ADDRESS[:PORT]"},
      {{"--headless", "--box", "1.2.3.4.5"}, "--box takes ADDRESS[:PORT]"},
      {{"--headless", "--box", "box_1"}, "--box takes ADDRESS[:PORT]"},
      {{"--headless", "--box", "-box.local"}, "--box takes ADDRESS[:PORT]"},
      {{"--headless", "--box", "127.0.0.2", "--box", "127.0.0.2:5000"},
       "--box names the same box twice: 127.0.0.2:5000"},
      {{"--headless", "--box", "Box-1:6000", "--box", "box-1:6000"}, "--box names the same box twice: box-1:6000"},
      {{"--listen", "any"}, "--listen takes a dotted IPv4 address: any"},
      {{"--headless", "--box", "1.2.3.4", "--keep-trying", "0.04"}, "--keep-trying takes 0.05 to 3600 seconds: 0.04"},
      {{"--headless", "--box", "1.2.3.4", "--keep-trying", "3601"}, "--keep-trying takes 0.05 to 3600 seconds"},
      {{"--headless", "--box", "1.2.3.4", "--keep-trying", "1s"}, "--keep-trying takes 0.05 to 3600 seconds"},
      {{"--headless", "--box", "1.2.3.4", "--keep-trying=-1"}, "--keep-trying takes 0.05 to 3600 seconds"},
      {{"--keep-trying", "5"}, "--keep-trying is for --headless runs only"},
      {{"--config", "/nonexistent/tessamer.conf"}, "/nonexistent/tessamer.conf: cannot be read"},
      {{"--headless", "--box", "1.2.3.4:0"}, "--box takes ADDRESS[:PORT]"},
      {{"--headless", "--box", "1.2.3.4:"}, "--box takes ADDRESS[:PORT]"},
      {{"--headless", "--box", "1..3.4"}, "--box takes ADDRESS[:PORT]"},
      {{"--default-box", "box.local"}, "--default-box takes a dotted IPv4 address"},
      {{"--headless=yes"}, "headless was given a disallowed flag override"},
      {{"--box", "1.2.3.4"}, "--box is for --headless runs only"},
      {{"--headless"}, "--headless needs at least one --box"},
      {{"--log", ""}, "--log takes a file name"},
      {{"--status-listen", "local_host"}, "--status-listen takes a dotted IPv4 address or a host name: local_host"},
      {{"--status", "0"}, "--status takes [HOST:]PORT (port 1 to 65535): 0"},
      {{"--status", "127.0.0.1:"}, "--status takes [HOST:]PORT"},
      {{"--status", "bad_host:80"}, "--status takes [HOST:]PORT"},
      {{"--record", ""}, "--record takes a file name"},
      {{"--record-keep-days", "0"}, "--record-keep-days takes 1 to 36500: 0"},
      {{"--record-max-mb", "16777217"}, "--record-max-mb takes 1 to 16777216: 16777217"},
      {{"--mqtt", "tcp://broker"}, "--mqtt takes mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"},
      {{"--mqtt", "mqtt://u:secret@broker"}, "--mqtt takes no user or password in the URL"},
      {{"--mqtt-user", "hub"}, "--mqtt-user needs --mqtt"},
      {{"--mqtt", "mqtt://b", "--mqtt-topic", "a/#"}, "--mqtt-topic takes a topic without + or #"},
      {{"--mqtt", "mqtt://b", "--mqtt-password-file", "/p"}, "--mqtt-password-file needs --mqtt-user"},
      {{"--mqtt", "mqtt://b", "--mqtt-ca", "/ca"}, "--mqtt-ca is for mqtts:// brokers only"},
      {{"--mqtt", "mqtts://b", "--mqtt-cert", "/c"}, "--mqtt-cert needs --mqtt-cert and --mqtt-key"},
  };
  for (const auto& c : cases) {
    CommandLine options;
    std::string error;
    EXPECT_FALSE(Parse(c.args, options, error)) << c.args[0];
    EXPECT_THAT(error, ::testing::HasSubstr(c.reason)) << c.args[0];
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

TEST(CommandLine, SixteenBoxesAtMost) {
  std::vector<std::string> args = {"--headless"};
  for (int i = 0; i < 16; ++i) {
    args.push_back("--box");
    args.push_back("127.0.0." + std::to_string(2 + i));
  }
  CommandLine options;
  std::string error;
  ASSERT_TRUE(Parse(args, options, error)) << error;
  EXPECT_EQ(BoxesOf(options).back().row, 15);
  args.push_back("--box");
  args.push_back("127.0.0.99");
  CommandLine more;
  EXPECT_FALSE(Parse(args, more, error));
  EXPECT_THAT(error, ::testing::HasSubstr("at most 16"));
}

// A configuration file with the given text, removed at the end of the test.
class ConfigFile {
 public:
  explicit ConfigFile(const std::string& text) {
    char name[] = "/tmp/tessamer-conf-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path = name;
    std::ofstream(path) << text;
  }
  ~ConfigFile() { std::remove(path.c_str()); }
  std::string path;
};

TEST(CommandLine, ConfigurationFileGivesEverySettingAndTheCommandLineOverridesIt) {
  const ConfigFile file(
      "# every key\n"
      "box = 127.0.0.2:6001\n"
      "channels = 3        # per box\n"
      "data-port = 0\n"
      "utility-port = 0\n"
      "box = \"localhost\"\n"
      "box = [127.0.0.4, 127.0.0.5:6005,\n"
      "       127.0.0.6]\n"
      "box-port = 7000\n"
      "box-utility-port = 7009\n"
      "default-box = 127.0.0.2\n"
      "listen = 127.0.0.1\n"
      "log = \"/tmp/tessamer test.log\"\n"
      "status-port = 8080\n"
      "status-listen = 127.0.0.4\n"
      "record = \"/tmp/job recording.sqlite\"\n"
      "record-keep-days = 7\n"
      "record-max-mb = 100\n");
  CommandLine options;
  std::string error;
  ASSERT_TRUE(Parse({"--headless", "--config", file.path, "--channels", "2"}, options, error)) << error;
  EXPECT_EQ(options.channels, 2);  // the command line's
  EXPECT_EQ(options.dataPort, 0);
  EXPECT_EQ(options.utilityPort, 0);
  EXPECT_EQ(options.boxUtilityPort, 7009);
  EXPECT_EQ(options.defaultBox, "127.0.0.2");
  EXPECT_EQ(options.listenAddress, "127.0.0.1");
  EXPECT_EQ(options.logFile, "/tmp/tessamer test.log");
  EXPECT_EQ(options.statusPort, 8080);
  EXPECT_EQ(options.statusListen, "127.0.0.4");
  EXPECT_EQ(options.recordFile, "/tmp/job recording.sqlite");
  EXPECT_EQ(options.recordKeepDays, 7);
  EXPECT_EQ(options.recordMaxMiB, 100);
  EXPECT_FALSE(options.noRecord);
  const std::vector<BoxOption> fileBoxes = {
      {"127.0.0.2", 6001}, {"localhost", 0}, {"127.0.0.4", 0}, {"127.0.0.5", 6005}, {"127.0.0.6", 0}};
  EXPECT_EQ(options.boxes, fileBoxes);  // box lines apart and arrays, in file order
  EXPECT_EQ(BoxesOf(options)[1].port, 7000);

  CommandLine overridden;
  ASSERT_TRUE(Parse({"--headless", "--config", file.path, "--box", "127.0.0.9"}, overridden, error)) << error;
  EXPECT_EQ(overridden.boxes, (std::vector<BoxOption>{{"127.0.0.9", 0}}));  // instead of the file's
  EXPECT_EQ(overridden.channels, 3);

  const ConfigFile noRecord("record = /tmp/x.sqlite\nno-record = true\n");
  CommandLine off;
  ASSERT_TRUE(Parse({"--config", noRecord.path}, off, error)) << error;
  EXPECT_TRUE(off.noRecord);
  EXPECT_THAT(RestartOnlyChanges(options, off),
              ::testing::IsSupersetOf(
                  {"record", "no-record", "record-keep-days", "record-max-mb"}));
}

TEST(CommandLine, BadConfigurationNamesTheFileAndTheLine) {
  struct Case {
    std::string text;
    std::string reason;  // after "<file>:"
  };
  std::string seventeen;
  for (int i = 0; i < 17; ++i) seventeen += "box = 127.0.0." + std::to_string(2 + i) + "\n";
  const std::vector<Case> cases = {
      {"channels = 2\nfrobnicate = 1\n", "2: frobnicate is not a setting"},
      {"headless = true\n", "1: headless is not a setting"},
      {"channels = 2\n[hub]\nlisten = 127.0.0.1\n", "3: hub.listen is not a setting"},
      {"box = 127.0.0.2\n\nbox = 300.1.1.1\n", "3: box takes ADDRESS[:PORT]"},
      {"# channels\n\nchannels = 9\n", "3: channels takes 1 to 6: 9"},
      {"box = [127.0.0.2:6000,\n       127.0.0.3, 127.0.0.2:6000]\n", "2: box names the same box twice: 127.0.0.2:6000"},
      {"box = 127.0.0.2\nbox-port = 6000\nbox = 127.0.0.2:6000\n", "3: box names the same box twice"},
      {seventeen, "17: box is allowed at most 16 times"},
      {"log = /tmp/a b.log\n", "1: log takes one value"},
  };
  for (const Case& c : cases) {
    const ConfigFile file(c.text);
    CommandLine options;
    std::string error;
    EXPECT_FALSE(Parse({"--headless", "--config", file.path}, options, error)) << c.text;
    EXPECT_THAT(error, ::testing::StartsWith(file.path + ":" + c.reason)) << c.text;
  }
  const ConfigFile windowBoxes("\nbox = 127.0.0.2\n");
  CommandLine options;
  std::string error;
  EXPECT_FALSE(Parse({"--config", windowBoxes.path}, options, error));
  EXPECT_EQ(error, windowBoxes.path + ":2: box is for --headless runs only");
}

// --check-config: the settings as a headless hub takes them, printed as a file that reads back
// to the very same settings, with defaults, with every setting given, and with quoted values.
TEST(CommandLine, CheckedSettingsReadBackAsTheSameSettings) {
  const ConfigFile file(
      "box = 127.0.0.2:6001\nbox = localhost\nchannels = 3\ndata-port = 0\nutility-port = 0\n"
      "box-port = 7000\nbox-utility-port = 7009\ndefault-box = 127.0.0.2\nlisten = 127.0.0.1\n"
      "log = '/tmp/a \"b\" c.log'\nstatus-port = 8080\nstatus-listen = 127.0.0.4\n"
      "keep-trying = 0.25\nsilent-after = 12\nserve-available = true\n"
      "record = '/srv/a b.sqlite'\nrecord-keep-days = 7\nrecord-max-mb = 64\n"
      "mqtt = mqtts://broker:8884\nmqtt-topic = a/b\n"
      "mqtt-client-id = hub-1\nmqtt-user = rig\nmqtt-password-file = '/etc/p w'\n"
      "mqtt-ca = /ca.crt\nmqtt-cert = /c.crt\nmqtt-key = /c.key\n");
  const std::vector<std::vector<std::string>> cases = {
      {"--check-config", "--box", "127.0.0.2"},  // no --headless needed: it is implied
      {"--check-config", "--config", file.path, "--channels", "2"},
      {"--check-config", "--headless", "--config", file.path, "--log", "/var/log/x y.log"},
      {"--check-config", "--box", "127.0.0.2", "--no-record"},
  };
  for (const std::vector<std::string>& args : cases) {
    CommandLine options;
    std::string error;
    ASSERT_TRUE(Parse(args, options, error)) << error;
    EXPECT_TRUE(options.headless);
    const ConfigFile printed(SettingsText(options));
    CommandLine reread;
    ASSERT_TRUE(Parse({"--headless", "--config", printed.path}, reread, error)) << error;
    reread.configFile = options.configFile;
    reread.checkConfig = true;
    EXPECT_TRUE(reread == options) << args.back() << "\n" << SettingsText(options) << "read back as\n"
                                   << SettingsText(reread);
  }
  CommandLine options;
  std::string error;
  ASSERT_TRUE(Parse(cases[1], options, error)) << error;
  EXPECT_THAT(SettingsText(options), ::testing::HasSubstr("\nchannels = 2\n"));  // the command line's
  EXPECT_THAT(SettingsText(options), ::testing::HasSubstr("\nkeep-trying = 0.25\n"));
  CommandLine none;
  EXPECT_FALSE(Parse({"--check-config"}, none, error));  // a hub without boxes would not start
  EXPECT_THAT(error, ::testing::StartsWith("no box: "));

  // Every key that the example configuration shows, set or commented out, is printed.
  std::ifstream example(TESSAMER_EXAMPLE_CONFIG);
  const std::string printed = "\n" + SettingsText(options);
  int keys = 0;
  for (std::string line; std::getline(example, line);) {
    const std::string entry = line.rfind("# ", 0) == 0 ? line.substr(2) : line;
    const std::string key = entry.substr(0, entry.find(" = "));
    const bool setting = key != entry && !key.empty() &&
                         key.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") == std::string::npos;
    if (!setting) continue;  // prose
    ++keys;
    EXPECT_THAT(printed, ::testing::AnyOf(::testing::HasSubstr("\n" + key + " = "),
                                          ::testing::HasSubstr("\n# " + key + ": ")))
        << key;
  }
  EXPECT_GE(keys, 12);
}

TEST(CommandLine, ExampleConfigurationParsesAndShowsEveryKey) {
  CommandLine options;
  std::string error;
  ASSERT_TRUE(Parse({"--headless", "--config", TESSAMER_EXAMPLE_CONFIG}, options, error)) << error;
  EXPECT_EQ(options.boxes, (std::vector<BoxOption>{{"10.0.0.5", 0}, {"10.0.0.6", 5000}}));
  std::ifstream file(TESSAMER_EXAMPLE_CONFIG);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  for (const char* key : {"box", "channels", "data-port", "utility-port", "box-port", "box-utility-port",
                          "default-box", "listen", "log", "status-port", "status-listen", "status-token-file",
                          "status-open", "keep-trying", "record", "no-record", "record-keep-days",
                          "record-max-mb", "serve-available"}) {
    EXPECT_THAT(text, ::testing::AnyOf(::testing::HasSubstr(std::string("\n") + key + " = "),
                                       ::testing::HasSubstr(std::string("\n# ") + key + " = ")))
        << key;  // shown
    EXPECT_THAT(UsageText(), ::testing::HasSubstr(std::string("--") + key + " ")) << key;  // an option too
  }
}

}  // namespace
}  // namespace tessamer
