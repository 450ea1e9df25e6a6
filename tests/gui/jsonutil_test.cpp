// JSON field helpers and the maintenance-notice parser: every bad input gives the fallback.
#include <gtest/gtest.h>

#include "QN-LinuxUI/jsonutil.h"

// Pins down what the JSON helpers return for good, mistyped and unparsable input, using literal
// documents and exact results. A fallback differs from the value a failed conversion would give,
// so the two can be told apart. The later tests cover rewriting a field and filling the notice
// structure with its defaults.
TEST(JsonUtil, GettersAndFallbacks)
{
    const QByteArray body = R"({"s":"t","n":7,"f":2.5,"b":true,"nul":null,"o":{"k":1},"a":["a",1,"b"],)"
                            R"("big":12345678901,"ns":"7"})";
    EXPECT_EQ(JsonUtil::getQString(body, "s", "d"), "t");
    EXPECT_EQ(JsonUtil::getQString(body, "n", "d"), "d");
    EXPECT_EQ(JsonUtil::getInt(body, "n", -1), 7);
    // A number that int cannot represent gives 0, not the fallback: 2.5 has a fraction, and
    // 12345678901 below is above 2147483647. The string "7" is of another type and does give -1.
    EXPECT_EQ(JsonUtil::getInt(body, "f", -1), 0);
    EXPECT_EQ(JsonUtil::getInt(body, "ns", -1), -1);
    EXPECT_EQ(JsonUtil::getInt(body, "big", -1), 0);
    EXPECT_TRUE(JsonUtil::getBool(body, "b", false));
    EXPECT_EQ(JsonUtil::getULongLong(body, "big", 0), 12345678901LL);
    EXPECT_EQ(JsonUtil::getObject(body, "o").value("k").toInt(), 1);
    // The joined form leaves the number 1 as an empty piece between the commas, while the list
    // form below turns it into "1".
    EXPECT_EQ(JsonUtil::getArrayToString(body, "a"), "a,,b");
    EXPECT_EQ(JsonUtil::getArrayToStringList(body, "a"), (QStringList{"a", "1", "b"}));
    for (const QByteArray &bad : {QByteArray(), QByteArray("[1,2]"), QByteArray("not json"), body}) {
        // body is valid and has an "s", so for it the loop asks for the null field; the other
        // three inputs have no object to look in.
        const QString key = bad == body ? "nul" : "s";
        EXPECT_EQ(JsonUtil::getQString(bad, key, "d"), "d") << bad.constData();
        EXPECT_EQ(JsonUtil::getInt(bad, key, -3), -3);
        EXPECT_TRUE(JsonUtil::getBool(bad, key, true));
        EXPECT_EQ(JsonUtil::getULongLong(bad, key, 9), 9);
        EXPECT_TRUE(JsonUtil::getObject(bad, key).isEmpty());
        EXPECT_TRUE(JsonUtil::getArray(bad, key).isEmpty());
        EXPECT_EQ(JsonUtil::getArrayToString(bad, key), "");
    }
}

TEST(JsonUtil, SetQString)
{
    EXPECT_EQ(JsonUtil::setQString("", "k", "v"), "");
    EXPECT_EQ(JsonUtil::setQString("not json", "k", "v"), "");
    // An array is valid JSON, so it comes back with its content unchanged but indented, unlike
    // text that does not parse, which gives an empty string.
    EXPECT_EQ(JsonUtil::setQString("[1,2]", "k", "v"), "[\n    1,\n    2\n]");
    EXPECT_EQ(JsonUtil::setQString(R"({"k":1})", "k", "***"), "{\n    \"k\": \"***\"\n}");
    // Only a key that is already present is replaced; "k" is not added here.
    EXPECT_EQ(JsonUtil::setQString(R"({"a":1})", "k", "***"), "{\n    \"a\": 1\n}");
}

TEST(JsonUtil, ParseOrchUpgradeReply)
{
    OrchUpgradeReply r = parseOrchUpgradeReply("{}");
    EXPECT_EQ(r.noticeTime, 60);
    EXPECT_EQ(r.startTime, 0);
    r = parseOrchUpgradeReply(R"({"type":"upgrade","template":"t","id":"9","state":"run","startTime":1000,)"
                              R"("endTime":2000,"currentTime":1500,"noticeTime":5,"title_en":"T","message_en":"M",)"
                              R"("title_zh":"TZ"})");
    EXPECT_EQ(r.type, "upgrade");
    EXPECT_EQ(r.templates, "t");
    EXPECT_EQ(r.id, "9");
    EXPECT_EQ(r.state, "run");
    EXPECT_EQ(r.endTime, 2000);
    EXPECT_EQ(r.noticeTime, 5);
    EXPECT_EQ(r.title, "T");
    EXPECT_EQ(r.message, "M");
    // Valid JSON that is not an object still leaves the default of 60.
    r = parseOrchUpgradeReply("[1]");
    EXPECT_EQ(r.noticeTime, 60);
}
