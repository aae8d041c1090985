// SPDX-License-Identifier: Apache-2.0
// What comes from the broker is untrusted: a command's payload must make
// exactly one printable line for the command file or be refused, a topic
// names a device only with a real IMEI, and what goes out is valid JSON
// whatever bytes the tracker or the publisher sent.
#include "command_message.h"
#include "json_text.h"
#include "response_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row of the table below. The last three members have defaults, so a row for a payload without
// id or ttl can stop after its reason.
struct parse_case {
    const char *what;
    std::string payload;
    bool ok;
    // A null text on an accepted row stands for 244 letters A; on a refused row the text isn't
    // compared.
    const char *text;    // ok: the text to write
    const char *reason;  // not ok: the refusal's reason
    // Kind and id are expected on refused rows too: a payload can be refused after its id was
    // read.
    id_kind kind = id_kind::none;
    const char *id = "";
    int64_t ttl = kCommandTtlDefault;
};

TEST(CommandParse, PayloadsMakeOneLineOrAreRefusedWithTheirReason)
{
    const parse_case cases[] = {
        {"plain line", "STATUS#", true, "STATUS#", ""},
        {"plain line with its line end", "STATUS#\n", true, "STATUS#", ""},
        {"plain line with CR LF", "STATUS#\r\n", true, "STATUS#", ""},
        {"a second line", "STATUS#\nRESET#", false, "", "not one line of printable ASCII"},
        {"a second line behind a line end", "STATUS#\nRESET#\n", false, "", "not one line of printable ASCII"},
        {"a control byte", std::string("STA\0TUS#", 8), false, "", "not one line of printable ASCII"},
        {"a byte past ASCII", "STATUS\xc3\xa9#", false, "", "not one line of printable ASCII"},
        {"one character", "S", false, "", "shorter than 2 characters"},
        {"empty", "", false, "", "shorter than 2 characters"},
        {"245 characters", std::string(245, 'A'), false, "", "longer than 244 characters"},
        {"244 characters", std::string(244, 'A'), true, nullptr, ""},
        {"JSON with id and ttl", R"({"id":"c-1","text":"STATUS#","ttl":60})", true, "STATUS#", "", id_kind::text, "c-1",
         60},
        {"JSON with a numeric id", R"( {"text":"STATUS#","id":42} )", true, "STATUS#", "", id_kind::number, "42"},
        {"JSON without id", R"({"text":"STATUS#"})", true, "STATUS#", ""},
        {"JSON with members of its own", R"({"text":"STATUS#","from":"ops","urgent":true})", true, "STATUS#", ""},
        {"JSON line end escaped in the text", R"({"id":"x","text":"STATUS#\nRESET#"})", false, "",
         "not one line of printable ASCII", id_kind::text, "x"},
        {"JSON escaped NUL", R"({"text":"STA\u0000TUS#"})", false, "", "not a JSON object of strings and numbers"},
        {"JSON escaped printable", R"({"text":"STATUS\u0023"})", true, "STATUS#", ""},
        {"JSON without text", R"({"id":"x"})", false, "", "no text", id_kind::text, "x"},
        {"JSON text not a string", R"({"text":5})", false, "", "text is not a string"},
        {"JSON nested", R"({"text":{"a":1}})", false, "", "not a JSON object of strings and numbers"},
        {"JSON cut short", R"({"text":"STATUS#")", false, "", "not a JSON object of strings and numbers"},
        {"JSON id with a blank", R"({"id":"a b","text":"STATUS#"})", false, "", "bad id"},
        {"JSON id too long", R"({"id":")" + std::string(65, 'i') + R"(","text":"STATUS#"})", false, "", "bad id"},
        {"JSON ttl zero", R"({"text":"STATUS#","ttl":0})", false, "",
         "ttl is not a number of seconds from 1 to 2592000"},
        {"JSON ttl a fraction", R"({"text":"STATUS#","ttl":1.5})", false, "",
         "ttl is not a number of seconds from 1 to 2592000"},
        {"JSON ttl past 30 days", R"({"text":"STATUS#","ttl":2592001})", false, "",
         "ttl is not a number of seconds from 1 to 2592000"},
        {"too long a payload", std::string(4097, 'A'), false, "", "longer than 4096 bytes"},
    };
    for (const parse_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh for each row, so an id or reason left by the row before can't satisfy a check.
        command_request req;
        std::string reason;
        // The size goes along with the pointer because one payload holds a zero byte: read as a C
        // string, it would end after STA.
        EXPECT_EQ(command_parse(c.payload.data(), c.payload.size(), req, reason), c.ok);
        if (c.ok) {
            EXPECT_EQ(req.text, c.text != nullptr ? std::string(c.text) : std::string(244, 'A'));
            EXPECT_EQ(req.ttl, c.ttl);
        } else {
            EXPECT_EQ(reason, c.reason);
        }
        // Checked whether or not the payload was accepted. {"id":"x"} is refused for having no
        // text yet must still give kind text and id x, while the bad id "a b" must leave kind none
        // and an empty id.
        EXPECT_EQ(req.kind, c.kind);
        EXPECT_EQ(req.id, c.id);
    }
}

TEST(CommandTopic, OnlyARealImeiNamesADevice)
{
    // Two refused names are exactly 16 characters long, "../../etc/passwd" and "0123456789ABC/EF",
    // so a check of length alone would let them through. The others miss by one character, by
    // lower case, or by what stands before or after the name.
    const struct {
        const char *topic;
        const char *imei;  // nullptr: refused
    } cases[] = {
        {"trackers/0123456789ABCDEF/command", "0123456789ABCDEF"},
        {"trackers/0123456789abcdef/command", nullptr},
        {"trackers/../../etc/passwd/command", nullptr},
        {"trackers/0123456789ABCDE/command", nullptr},
        {"trackers/0123456789ABCDEF0/command", nullptr},
        {"trackers/0123456789ABCDEF/command/ack", nullptr},
        {"trackers/0123456789ABCDEF/commands", nullptr},
        {"other/0123456789ABCDEF/command", nullptr},
        {"trackers//command", nullptr},
        {"trackers/0123456789ABC/EF/command", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.topic);
        // Room for 16 characters and the terminating zero that the string comparison needs.
        char imei[17] = {};
        EXPECT_EQ(topic_imei(c.topic, "trackers", "/command", imei), c.imei != nullptr);
        if (c.imei != nullptr) {
            EXPECT_STREQ(imei, c.imei);
        }
    }
}

TEST(CommandAck, IsReadBackAsWrittenWhateverTheIdHolds)
{
    // The kind decides how the id is written: quoted and escaped, as a bare number, or as null.
    const struct {
        id_kind kind;
        const char *id;
        const char *json;
    } cases[] = {
        {id_kind::text, "c\"1\\", R"({"id":"c\"1\\","gateway":"gw1","result":"taken","text":"STATUS#"})"},
        {id_kind::number, "42", R"({"id":42,"gateway":"gw1","result":"taken","text":"STATUS#"})"},
        {id_kind::none, "", R"({"id":null,"gateway":"gw1","result":"taken","text":"STATUS#"})"},
    };
    for (const auto &c : cases) {
        // The empty reason must leave its member out altogether, as the expected JSON shows.
        std::string json = ack_json(c.kind, c.id, "gw1", "taken", "", "STATUS#");
        // Compared as text, so the order of the members counts as well.
        EXPECT_EQ(json, c.json);
        ack_message back;
        // Stops here on failure, since the fields of an unparsed message would say nothing.
        ASSERT_TRUE(ack_parse(json.data(), json.size(), back));
        EXPECT_EQ(back.kind, c.kind);
        // The id comes back as a string even for a number, so 42 and "42" differ only in their
        // kind.
        EXPECT_EQ(back.id, c.id);
        EXPECT_EQ(back.gateway, "gw1");
        EXPECT_EQ(back.result, "taken");
        EXPECT_EQ(back.text, "STATUS#");
    }
    // The other way round: with a reason and an empty text, the reason is written and the text
    // member is absent.
    EXPECT_EQ(ack_json(id_kind::text, "c1", "gw2", "refused", "queue full", ""),
              R"({"id":"c1","gateway":"gw2","result":"refused","reason":"queue full"})");
}

TEST(JsonText, AnyBytesMakeAValidString)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\r\n\t", "\"\\r\\n\\t\""},
        {std::string("\x01\x7f", 2), "\"\\u0001\\u007f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},       // UTF-8 passes
        {"caf\xe9", "\"caf\\u00e9\""},             // a lone Latin-1 byte is escaped
        {"\xc0\xaf", "\"\\u00c0\\u00af\""},        // an overlong form is no UTF-8
        {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},  // nor a surrogate
        {"\xe2\x82", "\"\\u00e2\\u0082\""},        // nor a cut sequence
    };
    for (const auto &c : cases) {
        // Starts empty, so the comparison covers all that was appended, the surrounding quotes
        // included.
        std::string out;
        json_append_string(out, c.in.data(), c.in.size());
        EXPECT_EQ(out, c.out);
    }
}

TEST(ResponseLine, StoredAnswersBecomeMessagesWithTheirTextUnescaped)
{
    const struct {
        std::string line;
        const char *json;  // nullptr: not an answer
    } cases[] = {
        {"2024-05-06T07:08:09Z,Battery:4.12V,NORMAL",
         R"({"_type":"response","tst":1714979289,"text":"Battery:4.12V,NORMAL","line":"2024-05-06T07:08:09Z,Battery:4.12V,NORMAL"})"},
        {"2024-05-06T07:08:09Z,a\\r\\nb\\x00\\\\",
         R"({"_type":"response","tst":1714979289,"text":"a\r\nb\u0000\\","line":"2024-05-06T07:08:09Z,a\\r\\nb\\x00\\\\"})"},
        {"2024-05-06T07:08:09Z,", R"({"_type":"response","tst":1714979289,"text":"","line":"2024-05-06T07:08:09Z,"})"},
        {"2024-13-06T07:08:09Z,text", nullptr},
        {"no stamp at all", nullptr},
        {"2024-05-06T07:08:09Z," + std::string(kResponseLineMax, 'A'), nullptr},
    };
    for (const auto &c : cases) {
        // Cut to 40 characters so that the overlong row doesn't flood a failure message.
        SCOPED_TRACE(c.line.substr(0, 40));
        std::string out;
        EXPECT_EQ(response_to_json(c.line.data(), c.line.size(), out), c.json != nullptr);
        if (c.json != nullptr) {
            EXPECT_EQ(out, c.json);
        }
    }
    // Not cleared beforehand, so the comparison below relies on the call to write the terminating
    // zero too.
    char imei[17];
    EXPECT_TRUE(response_file_name("0123456789ABCDEF.command-output.txt", imei));
    EXPECT_STREQ(imei, "0123456789ABCDEF");
    // The file of commands has a similar name but holds no answers, and lower case hex is refused
    // here as it is in a topic.
    EXPECT_FALSE(response_file_name("0123456789ABCDEF.command.txt", imei));
    EXPECT_FALSE(response_file_name("0123456789abcdef.command-output.txt", imei));
}

} // namespace
