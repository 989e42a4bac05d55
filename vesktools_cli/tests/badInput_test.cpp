// Bad input at every door: each program, run as a real process, refuses a
// wrong option value with one "ERROR" line on standard error that names the
// option and the value, exit status 1, and no crash; broker passwords never
// show in anything a program prints.

#include <vesk_test/RunProgram.hpp>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

struct BadValue {
  std::string program;
  std::vector<std::string> args;  // added to the program's otherwise valid arguments
  std::string option;             // must appear in the error line
  std::string value;              // must appear in the error line
};

std::string FirstLine(const std::string& text) {
  const auto start = text.find_first_not_of('\n');
  if (start == std::string::npos) return "";
  return text.substr(start, text.find('\n', start) - start);
}

// Arguments that are valid apart from the row's own, which replace the
// base value of the same option or are added.
std::vector<std::string> WithRow(const std::string& program, const std::vector<std::string>& row) {
  const std::string port = std::to_string(vesk_test::FreeUdpPort());
  std::vector<std::string> args;
  if (program == "veskfeed") {
    args = {"-i", "/nonexistent/cube.fits", "-n", "1", "-p", port};
  } else if (program == "veskrecv") {
    args = {"-w", "4", "-e", "3", "-s", "1", "-p", port};
  } else if (program == "vesk2vidragw") {
    // Nothing listens on TCP port 1 of loopback: a broker that does not answer.
    args = {"-w", "4", "-e", "3", "-k", "redis://127.0.0.1:1", "-p", port};
  } else {
    args = {"-k", "redis://127.0.0.1:1", "-o", "/tmp/vesk_bad_input_unused.fits"};
  }
  for (std::size_t i = 0; i + 1 < row.size(); i += 2) {
    bool replaced = false;
    for (std::size_t j = 0; j + 1 < args.size(); j += 2) {
      if (args[j] == row[i]) {
        args[j + 1] = row[i + 1];
        replaced = true;
      }
    }
    if (!replaced) args.insert(args.end(), {row[i], row[i + 1]});
  }
  return args;
}

void ExpectRefused(const BadValue& row) {
  const std::vector<std::string> args = WithRow(row.program, row.args);
  vesk_test::RunLimits limits;
  limits.timeout = std::chrono::milliseconds(10000);
  const auto result = vesk_test::RunProgram(vesk_test::ProgramPath(row.program), args, limits);
  std::string call = row.program;
  for (const auto& arg : row.args) call += " " + arg;
  SCOPED_TRACE(call + "\nstdout: " + result.out.substr(0, 400) + "\nstderr: " + result.err.substr(0, 400));

  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 1);
  const std::string line = FirstLine(result.err);
  EXPECT_EQ(line.rfind("ERROR", 0), 0U) << line;
  EXPECT_NE(line.find(row.option), std::string::npos) << line;
  EXPECT_NE(line.find(row.value), std::string::npos) << line;
  for (const char* crash :
       {"terminate called", "what():", "Aborted", "core dumped", "Segmentation", "Dynamic exception"}) {
    EXPECT_EQ(result.err.find(crash), std::string::npos) << crash;
  }
}

TEST(BadInput, VeskfeedRefusesEveryWrongValue) {
  const std::vector<BadValue> rows = {
      {"veskfeed", {"-p", "abc"}, "dest-port", "abc"},     {"veskfeed", {"-p", "-5"}, "dest-port", "-5"},
      {"veskfeed", {"-p", "70000"}, "dest-port", "70000"}, {"veskfeed", {"-m", "96"}, "mtu-size", "96"},
      {"veskfeed", {"-m", "nine"}, "mtu-size", "nine"},    {"veskfeed", {"-q", "-3"}, "frequency", "-3"},
      {"veskfeed", {"-s", "1.2.3"}, "src-ip", "1.2.3"},    {"veskfeed", {"-d", "300.1.1.1"}, "dest-ip", "300.1.1.1"},
      {"veskfeed", {"-t", "ten"}, "topic-id", "ten"},      {"veskfeed", {"-c", "70000"}, "component-id", "70000"},
  };
  for (const auto& row : rows) ExpectRefused(row);
}

TEST(BadInput, VeskrecvRefusesEveryWrongValue) {
  const std::vector<BadValue> rows = {
      {"veskrecv", {"-p", "abc"}, "port", "abc"},        {"veskrecv", {"-w", "wide"}, "width", "wide"},
      {"veskrecv", {"-s", "many"}, "samples", "many"},   {"veskrecv", {"-p", "70000"}, "port", "70000"},
      {"veskrecv", {"-w", "-10"}, "width", "-10"},       {"veskrecv", {"-e", "0"}, "height", "0"},
      {"veskrecv", {"-a", "1.2.3"}, "address", "1.2.3"},
  };
  for (const auto& row : rows) ExpectRefused(row);
}

TEST(BadInput, Vesk2vidragwRefusesEveryWrongValue) {
  const std::vector<BadValue> rows = {
      {"vesk2vidragw", {"-p", "abc"}, "port", "abc"},
      {"vesk2vidragw", {"-p", "0"}, "port", "0"},
      {"vesk2vidragw", {"-p", "70000"}, "port", "70000"},
      {"vesk2vidragw", {"-w", "-4"}, "width", "-4"},
      {"vesk2vidragw", {"-e", "0"}, "height", "0"},
      {"vesk2vidragw", {"-m", "90"}, "mtu-size", "90"},
      {"vesk2vidragw", {"-x", "3"}, "ext_info_size", "3"},
      {"vesk2vidragw", {"-i", "-1"}, "vidra-interval", "-1"},
      {"vesk2vidragw", {"-r", "1.2.3"}, "receiver ip", "1.2.3"},
      {"vesk2vidragw", {"-k", "notauri"}, "broker-uri", "notauri"},
      {"vesk2vidragw", {"-k", "rediss://127.0.0.1:1"}, "broker-uri", "TLS"},
      // Valid options, but the broker does not answer.
      {"vesk2vidragw", {}, "broker-uri", "redis://127.0.0.1:1"},
  };
  for (const auto& row : rows) ExpectRefused(row);
}

TEST(BadInput, Vidra2fitsRefusesEveryWrongValue) {
  const std::vector<BadValue> rows = {
      {"vidra2fits", {"-n", "0"}, "count", "0"},
      {"vidra2fits", {"-n", "some"}, "count", "some"},
      {"vidra2fits", {"-T", "-3"}, "timeout", "-3"},
      {"vidra2fits", {"-k", "notauri"}, "broker-uri", "notauri"},
      {"vidra2fits", {}, "broker-uri", "redis://127.0.0.1:1"},
  };
  for (const auto& row : rows) ExpectRefused(row);
}

TEST(BadInput, BrokerPasswordsNeverShow) {
  for (const auto& [program, uri, masked] : std::vector<std::array<std::string, 3>>{
           {"vesk2vidragw", "redis://reader:s3cretPw@127.0.0.1:1/0", "redis://reader:***@127.0.0.1:1/0"},
           {"vidra2fits", "redis://reader:s3cretPw@127.0.0.1:1/0", "redis://reader:***@127.0.0.1:1/0"},
           {"vesk2vidragw", "rediss://:s3cretPw@127.0.0.1:1/2", "rediss://:***@127.0.0.1:1/2"}}) {
    std::vector<std::string> args = WithRow(program, {"-k", uri});
    if (program == "vesk2vidragw") args.insert(args.end(), {"-l", "TRACE"});
    const auto result = vesk_test::RunProgram(vesk_test::ProgramPath(program), args);
    SCOPED_TRACE(program + "\nstdout: " + result.out.substr(0, 600) + "\nstderr: " + result.err.substr(0, 600));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out.find("s3cretPw"), std::string::npos);
    EXPECT_EQ(result.err.find("s3cretPw"), std::string::npos);
    // The refusal still names the broker, masked.
    EXPECT_NE(FirstLine(result.err).find(masked), std::string::npos);
  }
}

}  // namespace
