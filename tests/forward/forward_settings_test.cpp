// SPDX-License-Identifier: Apache-2.0
// FORWARD_* settings: defaults, the password taken only from its file, and
// values that cannot work refused with one line.
#include "forward_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

// Checks how forward_settings_from_env turns environment variables into a forward_settings, and
// how folder_tag tells folders apart. The fixture clears the variables listed here before and
// after a test and gives it a folder of its own, since the environment is shared by the whole
// process. A test sets a few variables, calls the reader, then compares the fields, the error text
// and the list of warnings. A variable missing from this list would keep whatever value the
// calling shell gave it.
const char *const kVariables[] = {"FORWARD_MQTT_HOST",     "FORWARD_MQTT_PORT",          "FORWARD_TOPIC_PREFIX",
                                  "FORWARD_MQTT_CLIENT_ID", "FORWARD_MQTT_USER",          "FORWARD_MQTT_PASSWORD_FILE",
                                  "FORWARD_MQTT_PASSWORD", "FORWARD_MQTT_CAFILE",        "FORWARD_MAX_INFLIGHT",
                                  "FORWARD_GATEWAY_NAME"};

class SettingsTest : public ::testing::Test {
  protected:
    // A value exported in the developer's shell would change what the defaults test sees, so the
    // variables go before the test body runs.
    void SetUp() override
    {
        for (const char *v : kVariables)
            unsetenv(v);
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char templ[] = "/tmp/forward-settings-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    void TearDown() override
    {
        // Tests later in the same process read the same environment; a port left at "65536" would
        // make them fail.
        for (const char *v : kVariables)
            unsetenv(v);
        std::filesystem::remove_all(dir_);
    }
    // Returns the full path, so the result can go straight into setenv. Binary mode keeps "\r\n"
    // as written.
    std::string file(const std::string &name, const std::string &content)
    {
        std::string p = dir_ + "/" + name;
        // The unnamed stream is closed at the end of the statement, so the content is on disk
        // before the path is handed out.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

    std::string dir_;
};

// The tag has to be stable as well as distinct: a restart in the same folder must arrive at the
// same client id, while a second folder on that host needs another one. Brokers drop the older
// connection when two clients share an id.
TEST(FolderTag, TwoFoldersOfOneHostGetTwoClientIds)
{
    EXPECT_EQ(folder_tag("/var/lib/tracker-gateway"), folder_tag("/var/lib/tracker-gateway"));
    EXPECT_NE(folder_tag("/var/lib/tracker-gateway"), folder_tag("/var/lib/tracker-gateway-2"));
    EXPECT_EQ(folder_tag("/srv/a").size(), 8u);
}

TEST_F(SettingsTest, DefaultsNameThisHost)
{
    forward_settings s;
    std::string err;
    std::vector<std::string> warnings;
    // Empty values count as unset, as for the server.
    setenv("FORWARD_MQTT_PORT", "", 1);
    ASSERT_TRUE(forward_settings_from_env(s, err, warnings)) << err;
    char host[256] = {};
    // Passing one byte less than the size keeps the last zero in place, so the name stays
    // terminated even if it was cut.
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(s.host, "localhost");
    EXPECT_EQ(s.port, 1883);
    EXPECT_EQ(s.topic_prefix, "trackers");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The expected id is built from this process's own host name and working directory, so the
    // test holds on any machine and from any folder.
    EXPECT_EQ(s.client_id, std::string("tracker_forward-") + host + "-" + folder_tag(cwd));
    EXPECT_EQ(s.gateway_name, host);
    EXPECT_EQ(s.max_inflight, 1000);
    EXPECT_TRUE(s.user.empty());
    EXPECT_FALSE(s.have_password);
    EXPECT_TRUE(s.cafile.empty());
    EXPECT_TRUE(warnings.empty());
}

TEST_F(SettingsTest, PasswordComesFromTheFirstLineOfItsFileOnly)
{
    setenv("FORWARD_MQTT_USER", "gateway", 1);
    // Expected result is "p@ss word": the inner space stays, the "\r\n" goes, and the second line
    // is not read.
    setenv("FORWARD_MQTT_PASSWORD_FILE", file("pw", "p@ss word\r\nnot this\n").c_str(), 1);
    setenv("FORWARD_MQTT_PASSWORD", "from-the-environment", 1);
    forward_settings s;
    std::string err;
    std::vector<std::string> warnings;
    ASSERT_TRUE(forward_settings_from_env(s, err, warnings)) << err;
    EXPECT_EQ(s.user, "gateway");
    EXPECT_TRUE(s.have_password);
    EXPECT_EQ(s.password, "p@ss word");
    // Comparing whole vectors fixes the number and the order of the warnings too: first the
    // ignored variable, then the missing CA file.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "FORWARD_MQTT_PASSWORD is ignored: the password is read only from the file named by "
                            "FORWARD_MQTT_PASSWORD_FILE",
                            "FORWARD_MQTT_CAFILE is not set: the password goes to the broker unencrypted"}));

    // An empty file is an empty password, and with TLS nothing to warn about.
    unsetenv("FORWARD_MQTT_PASSWORD");
    // The same settings object is used again, so the empty password also has to replace the "p@ss
    // word" of the first call.
    setenv("FORWARD_MQTT_PASSWORD_FILE", file("empty", "").c_str(), 1);
    setenv("FORWARD_MQTT_CAFILE", file("ca.crt", "x").c_str(), 1);
    warnings.clear();
    ASSERT_TRUE(forward_settings_from_env(s, err, warnings)) << err;
    EXPECT_TRUE(s.have_password);
    EXPECT_EQ(s.password, "");
    EXPECT_TRUE(warnings.empty());
}

// Each row sets one bad value and expects the exact message. The numeric rows sit just outside the
// range 1 to 65535, and " 1883" shows that leading blanks are not skipped, as strtol would do.
TEST_F(SettingsTest, UnusableValuesAreRefused)
{
    struct Case {
        const char *name;
        const char *value;
        const char *err;
    } cases[] = {
        {"FORWARD_MQTT_PORT", "0", "FORWARD_MQTT_PORT must be a port number from 1 to 65535, not \"0\""},
        {"FORWARD_MQTT_PORT", "65536", "FORWARD_MQTT_PORT must be a port number from 1 to 65535, not \"65536\""},
        {"FORWARD_MQTT_PORT", " 1883", "FORWARD_MQTT_PORT must be a port number from 1 to 65535, not \" 1883\""},
        {"FORWARD_MAX_INFLIGHT", "65536", "FORWARD_MAX_INFLIGHT must be a number from 1 to 65535, not \"65536\""},
        {"FORWARD_MAX_INFLIGHT", "-1", "FORWARD_MAX_INFLIGHT must be a number from 1 to 65535, not \"-1\""},
        // Wildcards and control characters make no topic to publish to.
        {"FORWARD_TOPIC_PREFIX", "fleet/#",
         "FORWARD_TOPIC_PREFIX must be a topic of at most 200 characters without '+', '#' or control characters"},
        {"FORWARD_TOPIC_PREFIX", "fleet\n1",
         "FORWARD_TOPIC_PREFIX must be a topic of at most 200 characters without '+', '#' or control characters"},
        {"FORWARD_MQTT_CLIENT_ID", "gw\t1",
         "FORWARD_MQTT_CLIENT_ID must be UTF-8 text of at most 200 characters without control characters"},
        {"FORWARD_MQTT_USER", "\xff", "FORWARD_MQTT_USER must be UTF-8 text without control characters"},
        // The name is one level of a topic: no separator, no wildcard.
        {"FORWARD_GATEWAY_NAME", "gw/1", "FORWARD_GATEWAY_NAME must be 1 to 64 letters, digits, '.', '_' or '-'"},
        {"FORWARD_GATEWAY_NAME", "gw+", "FORWARD_GATEWAY_NAME must be 1 to 64 letters, digits, '.', '_' or '-'"},
        {"FORWARD_GATEWAY_NAME", "gw 1", "FORWARD_GATEWAY_NAME must be 1 to 64 letters, digits, '.', '_' or '-'"},
        {"FORWARD_GATEWAY_NAME", "\"gw\"", "FORWARD_GATEWAY_NAME must be 1 to 64 letters, digits, '.', '_' or '-'"},
    };
    for (const Case &c : cases) {
        // Without this the bad port of an earlier row would still be set, and the error could name
        // FORWARD_MQTT_PORT instead of the row's own variable.
        for (const char *v : kVariables)
            unsetenv(v);
        setenv(c.name, c.value, 1);
        forward_settings s;
        std::string err;
        std::vector<std::string> warnings;
        // EXPECT rather than ASSERT lets the remaining rows run after a failure; the name and
        // value printed tell which row it was.
        EXPECT_FALSE(forward_settings_from_env(s, err, warnings)) << c.name << "=" << c.value;
        EXPECT_EQ(err, c.err);
    }
}

} // namespace
