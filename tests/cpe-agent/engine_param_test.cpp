// Engine parameters: the built-in tables, engine.conf read and written back, the push over a
// real IMC channel, the difference file against the installed default, and the controller's
// engine-parameter task.
#include <gtest/gtest.h>

#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <json-c/json.h>

#include "cpe-agent/src/agent_platform.h"
#include "cpe-agent/src/base/agent_file_path.h"
#include "cpe-agent/src/quiltnetAgentEngineParam.h"
#include "cpe-agent/src/quiltnetEngineParamConfAndStrTrans.h"
#include "qnconn/dp_modules.h"
#include "tessel/linux-uspace/qn_fork.h"
#include "tests/cpe-agent/agent_test_util.h"
#include "tests/cpe-agent/imc_recorder.h"
#include "tests/cpe-agent/sent_msg.h"

namespace {

using qnagenttest::ImcRecorder;
using qnagenttest::ReadFile;
using qnagenttest::TempDir;
using qnagenttest::WriteFile;

// Rows by name.
int SingleRow(const char *Name)
{
    // The result is a position in the single-value table, the number QN_EngineSingleParamRow and
    // QN_EngineParamHasDiffConf take. The match is exact, case included.
    for (size_t i = 0; i < QN_ENGINE_SINGLE_PARAM_NUM; i++) {
        if (strcmp(QN_EngineSingleParamRow(i)->ParamName, Name) == 0)
            return static_cast<int>(i);
    }
    // BuiltInRows asserts the result is not negative before using it. The other tests pass it
    // straight on as an index, so the names they give must exist in the table.
    return -1;
}

// The multi-value table counts its rows from 0 on its own, so an index from here is good for
// QN_EngineMultiParamRow only and must not be mixed with one from SingleRow.
int MultiRow(const char *Name)
{
    for (size_t i = 0; i < QN_ENGINE_MULTI_PARAM_NUM; i++) {
        if (strcmp(QN_EngineMultiParamRow(i)->ParamName, Name) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

// JSON text in json-c's plain layout, for comparing documents whatever their spacing.
std::string Canon(const std::string &Text)
{
    // Only the spacing is levelled out: json-c keeps object keys in their order of insertion, so
    // two documents with the same keys in another order still compare as different. The tests use
    // this to check the order the writer puts rows in.
    json_object *o = json_tokener_parse(Text.c_str());
    // The text json-c returns belongs to the object, so it is copied into a std::string before the
    // object is released below.
    std::string out = o != nullptr ? json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN) : "<not json>";
    // json_object_put accepts null, so text that did not parse needs no branch of its own.
    json_object_put(o);
    return out;
}

// Base of the table and file tests. The parameter tables are state of the whole process, so they
// are reset both before and after each test; otherwise a value or a set mark would reach the next
// one. The files live in a temporary folder that belongs to the fixture object.
class EngineParams : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Points the agent's file paths at the temporary folder. Calls that take no path, such as
        // _QN_ModifyEngineConf and QN_CreateEngineConfDiff, find engine.conf there only because
        // this ran first.
        ASSERT_EQ(QN_LinuxAgentFilePathInit(dir_.path().c_str(), nullptr), 0);
        QN_EngineParamReset();
    }
    void TearDown() override { QN_EngineParamReset(); }
    // Writes Text as engine.conf and loads it by that path. It does not reset the tables, so a
    // second Load in one test works on what the first left; tests that loop over cases call
    // QN_EngineParamReset themselves.
    int Load(const std::string &Text)
    {
        WriteFile(dir_.file("engine.conf"), Text);
        return QN_LoadEngineConf(dir_.file("engine.conf").c_str());
    }
    TempDir dir_;
};

TEST_F(EngineParams, BuiltInRows)
{
    // Type is the number the engine knows a parameter by and OrchType the one the controller uses;
    // the two are unrelated, as lttSynRetries shows with 83 and 48. The tcpFlags default 0x182000
    // is 1581056 in decimal, the form the file tests use.
    struct Case {
        const char *Name;
        uint8_t Type;
        uint32_t Value;
        uint32_t OrchType;
    } cases[] = {
        {"conservMode", 19, 0, 3},
        {"hostFairEnable", 11, 0, 0},
        {"hostFairUdpSessNum", 14, 5000, 0},
        {"maxCwndWan", 45, 83388608, 24},
        {"tcpFlags", 73, 0x182000, 1},
        {"MaxReasL4Size", 61, 3940, 2},
        {"mpoolMaxCache", 103, 10485760, 58},
        {"lttSynRetries", 83, 30, 48},
        {"pmtuBhRetrans", 94, 255, 53},
        {"LttDelayedAckMS", 116, 1, 73},
        {"LttNotifyPmtuIgnMS", 117, 3000, 75},
        {"LttNotifyPmtuIgnCnt", 118, 10, 74},
    };
    for (const Case &c : cases) {
        const int r = SingleRow(c.Name);
        ASSERT_GE(r, 0) << c.Name;
        const QN_ENGINE_SINGLE_PARAM *row = QN_EngineSingleParamRow(r);
        EXPECT_EQ(row->Type, c.Type) << c.Name;
        EXPECT_EQ(row->Value, c.Value) << c.Name;
        EXPECT_EQ(static_cast<uint32_t>(row->OrchType), c.OrchType) << c.Name;
        // A built-in value does not count as set. The push and the writer go by this mark, so a
        // freshly reset table sends and writes nothing.
        EXPECT_FALSE(row->IsSet) << c.Name;
    }
    // Positions are pinned because pushes and the written file follow table order. The last row is
    // 76, so 77 is the first index past the end and must give null.
    EXPECT_EQ(SingleRow("tcpFlags"), 40);
    EXPECT_EQ(SingleRow("LttNotifyPmtuIgnCnt"), 76);
    EXPECT_EQ(QN_EngineSingleParamRow(77), nullptr);

    struct MultiCase {
        const char *Name;
        uint8_t Type, Num;
        // All eight slots are listed, not just the first Num, so the comparison below also proves
        // that the slots past the count are zero.
        std::vector<uint32_t> Values;
        uint32_t OrchType;
    } multi[] = {
        {"engine", 33, 3, {1000000, 500000, 0, 0, 0, 0, 0, 0}, 300},
        {"rtoLimit", 66, 2, {5, 0, 0, 0, 0, 0, 0, 0}, 201},
        {"lttMaxDelayMS", 85, 2, {0, 500, 0, 0, 0, 0, 0, 0}, 205},
        {"lttW2LUQLimit", 89, 2, {512, 8192, 0, 0, 0, 0, 0, 0}, 209},
    };
    for (const MultiCase &c : multi) {
        const int r = MultiRow(c.Name);
        ASSERT_GE(r, 0) << c.Name;
        const QN_ENGINE_MULTI_PARAM *row = QN_EngineMultiParamRow(r);
        EXPECT_EQ(row->Type, c.Type) << c.Name;
        EXPECT_EQ(row->Num, c.Num) << c.Name;
        EXPECT_EQ(std::vector<uint32_t>(row->Value, row->Value + 8), c.Values) << c.Name;
        EXPECT_EQ(static_cast<uint32_t>(row->OrchType), c.OrchType) << c.Name;
    }
    // Eleven rows, 0 to 10, so 11 is the first index that gives null.
    EXPECT_EQ(QN_EngineMultiParamRow(11), nullptr);
}

TEST_F(EngineParams, RetiredDefaults)
{
    // A retired default is an exact pair of name and value: 6 is retired for pmtuBhRetrans and 7
    // is not. The name is matched whatever its case, and a null name is answered with FALSE.
    struct Case {
        const char *Name;
        uint32_t Value;
        BOOL Retired;
    } cases[] = {
        {"mpoolMaxCache", 0, TRUE}, {"MPOOLMAXCACHE", 0, TRUE},  {"lttSynRetries", 9999, TRUE},
        {"pmtuBhRetrans", 6, TRUE}, {"pmtuBhRetrans", 7, FALSE}, {"lttPort", 0, FALSE},
        {nullptr, 0, FALSE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(_QN_SingleValIsOldDefaultParam(c.Name, c.Value), c.Retired) << (c.Name ? c.Name : "null");
    EXPECT_FALSE(_QN_MultiValIsOldDefaultParam("engine", 1000000, 0));
}

TEST_F(EngineParams, FileResults)
{
    // A null path, a missing file and an empty file all give -ENOENT. Text that does not parse, or
    // whose top level is not an object, gives -EINVAL, while an object with unknown keys loads and
    // sets nothing.
    EXPECT_EQ(QN_LoadEngineConf(nullptr), -ENOENT);
    EXPECT_EQ(QN_LoadEngineConf(dir_.file("missing").c_str()), -ENOENT);
    struct Case {
        const char *Text;
        int Rc;
    } cases[] = {{"", -ENOENT}, {"not json", -EINVAL}, {"[1,2]", -EINVAL}, {"{}", 0}, {"{\"x\":1}", 0}};
    for (const Case &c : cases) {
        QN_EngineParamReset();
        EXPECT_EQ(Load(c.Text), c.Rc) << c.Text;
        for (size_t i = 0; i < QN_ENGINE_SINGLE_PARAM_NUM; i++)
            EXPECT_FALSE(QN_EngineSingleParamRow(i)->IsSet) << c.Text;
        // Starts as TRUE so that the check below passes only if QN_EngineIpFilter really writes
        // FALSE.
        BOOL filter = TRUE;
        QN_EngineIpFilter(&filter);
        EXPECT_FALSE(filter) << c.Text;
    }
}

TEST_F(EngineParams, SingleValuesFromTheFile)
{
    // A retired default in the file is replaced by today's value and still marks the row set: 9999
    // for lttSynRetries loads as 30. For tcpFlags, 0 becomes 0x2000. The two ends of the signed
    // 32-bit range and anything past them are refused, leaving the row unset at 18000, whereas -1
    // is taken and held as 4294967295. A number in quotes is accepted, other text is not.
    struct Case {
        const char *Name;
        const char *FileValue;
        bool IsSet;
        uint32_t Value;
    } cases[] = {
        {"tcpFlags", "0", true, 0x2000},          {"tcpFlags", "1581056", true, 1581056},
        {"pmtuBhRetrans", "6", true, 255},        {"lttSynRetries", "9999", true, 30},
        {"mpoolMaxCache", "0", true, 10485760},   {"lttPort", "2147483647", false, 18000},
        {"lttPort", "-2147483648", false, 18000}, {"lttPort", "4294967296", false, 18000},
        {"lttPort", "\"18001\"", true, 18001},    {"lttPort", "\"port\"", false, 18000},
        {"lttPort", "-1", true, 4294967295u},     {"udpBurst", "12000", true, 12000},
    };
    for (const Case &c : cases) {
        // Without this, lttPort would keep the value and mark of an earlier case and the refused
        // values could not be seen to leave 18000 in place.
        QN_EngineParamReset();
        // FileValue goes in as raw JSON, which is why the cases that mean a string carry their own
        // quotes.
        ASSERT_EQ(Load(std::string("{\"singleValue\":{\"") + c.Name + "\":" + c.FileValue + "}}"), 0);
        const QN_ENGINE_SINGLE_PARAM *row = QN_EngineSingleParamRow(SingleRow(c.Name));
        EXPECT_EQ(row->IsSet != FALSE, c.IsSet) << c.Name << " " << c.FileValue;
        EXPECT_EQ(row->Value, c.Value) << c.Name << " " << c.FileValue;
        // Rows loaded through engine.conf are not marked as held by the difference file; only a
        // load by that file's own path does this.
        EXPECT_FALSE(QN_EngineParamHasDiffConf(SingleRow(c.Name)));
    }
}

TEST_F(EngineParams, MultiValuesFromTheFile)
{
    const int r = MultiRow("minSsThresh");
    // The row takes its count from the array: [16] leaves Num at 1, with the second slot still at
    // its built-in 24, and eight elements raise Num from 2 to 8. A null element keeps the built-in
    // value of its slot, so [null, 32] gives 8 and 32. An empty array, one of nine elements or a
    // plain number is refused whole and changes nothing.
    struct Case {
        const char *FileValue;
        bool IsSet;
        uint8_t Num;
        uint32_t V0, V1;
    } cases[] = {
        {"[]", false, 2, 8, 24},
        {"[1,2,3,4,5,6,7,8,9]", false, 2, 8, 24},
        {"[16]", true, 1, 16, 24},
        {"[16, 32]", true, 2, 16, 32},
        {"[null, 32]", true, 2, 8, 32},
        {"7", false, 2, 8, 24},
        {"[1,2,3,4,5,6,7,8]", true, 8, 1, 2},
    };
    for (const Case &c : cases) {
        QN_EngineParamReset();
        ASSERT_EQ(Load(std::string("{\"multiValue\":{\"minSsThresh\":") + c.FileValue + "}}"), 0);
        const QN_ENGINE_MULTI_PARAM *row = QN_EngineMultiParamRow(r);
        EXPECT_EQ(row->IsSet != FALSE, c.IsSet) << c.FileValue;
        EXPECT_EQ(row->Num, c.Num) << c.FileValue;
        EXPECT_EQ(row->Value[0], c.V0) << c.FileValue;
        EXPECT_EQ(row->Value[1], c.V1) << c.FileValue;
    }
}

TEST_F(EngineParams, CaptureFilters)
{
    // Builds one filter object. A null argument leaves its key out altogether, and Mask is
    // inserted without quotes so that it reads as a JSON number. The comma is written only when an
    // ip came before it.
    auto item = [](const char *Ip, const char *Mask) {
        std::string s = "{";
        if (Ip != nullptr)
            s += std::string("\"ip\":\"") + Ip + "\"";
        if (Mask != nullptr)
            s += std::string(Ip != nullptr ? "," : "") + "\"mask\":" + Mask;
        return s + "}";
    };
    std::string nine;
    for (int i = 1; i <= 9; i++)
        nine += (i > 1 ? "," : "") + item(("10.0.0." + std::to_string(i)).c_str(), "32");
    struct Case {
        const char *Name;
        std::string File;
        bool IsSet;
        std::vector<std::pair<uint32_t, uint8_t>> Held;
    } cases[] = {
        {"UnderSpecialValue",
         "{\"specialValue\":{\"ipFilters\":[" + item("192.168.1.0", "24") + "]}}",
         true,
         {{0xC0A80100, 24}}},
        {"UnderMultiValue",
         "{\"multiValue\":{\"ipFilters\":[" + item("10.1.2.3", "8") + "]}}",
         true,
         {{0x0A010203, 8}}},
        {"SpecialValueFirst",
         "{\"multiValue\":{\"ipFilters\":[" + item("10.1.2.3", "8") + "]},\"specialValue\":{\"ipFilters\":[" +
             item("10.9.9.9", "16") + "]}}",
         true,
         {{0x0A090909, 16}}},
        {"NineItemsHoldEight",
         "{\"specialValue\":{\"ipFilters\":[" + nine + "]}}",
         true,
         {{0x0A000001, 32},
          {0x0A000002, 32},
          {0x0A000003, 32},
          {0x0A000004, 32},
          {0x0A000005, 32},
          {0x0A000006, 32},
          {0x0A000007, 32},
          {0x0A000008, 32}}},
        {"BadItemsSkipped",
         "{\"specialValue\":{\"ipFilters\":[" + item("10.0.0.1", "33") + "," + item("10.0.0.2", nullptr) + "," +
             item("", "8") + "," + item("10.0.0.x", "8") + "," + item(nullptr, "8") + ",null,7," +
             item("10.0.0.9", "0") + "]}}",
         true,
         {{0x0A000009, 0}}},
        {"NotAnArrayIsNoList", "{\"specialValue\":{\"ipFilters\":{\"ip\":\"10.0.0.1\",\"mask\":8}}}", false, {}},
        {"NoList", "{\"singleValue\":{}}", false, {}},
    };
    for (const Case &c : cases) {
        QN_EngineParamReset();
        ASSERT_EQ(Load(c.File), 0) << c.Name;
        BOOL set = FALSE;
        const QN_CONF_ENGINE_PCAP_IP_FILTER *f = QN_EngineIpFilter(&set);
        EXPECT_EQ(set != FALSE, c.IsSet) << c.Name;
        // Asserted rather than expected, because the loops below index the record by the expected
        // size.
        ASSERT_EQ(f->Num, c.Held.size()) << c.Name;
        for (size_t i = 0; i < c.Held.size(); i++) {
            EXPECT_EQ(f->FilterIp[i], c.Held[i].first) << c.Name << " " << i;
            EXPECT_EQ(f->FilterIpMask[i], c.Held[i].second) << c.Name << " " << i;
        }
        // Slots past the count must be zero in both fields; the OR checks the two with one
        // comparison.
        for (size_t i = c.Held.size(); i < 8; i++)
            EXPECT_EQ(f->FilterIp[i] | f->FilterIpMask[i], 0u) << c.Name << " " << i;
    }
}

// A later load that fails after parsing is refused leaves the filter record empty while the
// filter stays marked set, so the push empties the engines' filter.
TEST_F(EngineParams, FailedLoadEmptiesTheFilterRecord)
{
    // The first load has to succeed, since the mark checked at the end is the one it sets; the
    // second load runs without a reset in between.
    ASSERT_EQ(Load("{\"specialValue\":{\"ipFilters\":[{\"ip\":\"10.0.0.1\",\"mask\":8}]}}"), 0);
    EXPECT_EQ(Load("{broken"), -EINVAL);
    BOOL set = FALSE;
    EXPECT_EQ(QN_EngineIpFilter(&set)->Num, 0);
    EXPECT_TRUE(set);
}

TEST_F(EngineParams, DiffPathMarksRowsHeldLocally)
{
    // The same kind of content as in the other tests, under the other file name. The path given to
    // the loader decides whether the rows it sets are marked as held locally.
    WriteFile(dir_.file("engine.conf.diff"), "{\"singleValue\":{\"lttPort\":18002}}");
    ASSERT_EQ(QN_LoadEngineConf(dir_.file("engine.conf.diff").c_str()), 0);
    EXPECT_TRUE(QN_EngineParamHasDiffConf(SingleRow("lttPort")));
    EXPECT_EQ(QN_EngineSingleParamRow(SingleRow("lttPort"))->Value, 18002u);
}

// What the writer puts out is what the next start loads, the filter included.
TEST_F(EngineParams, WrittenFileLoadsBack)
{
    // The keys are deliberately out of table order: the writer must put udpBurst before tcpFlags
    // and lttPort, and engine before minSsThresh, while the filters keep the order they came in.
    // 2147483646 is the largest positive number the loader accepts, one below the refused bound.
    const std::string file = "{\"singleValue\":{\"lttPort\":-1,\"tcpFlags\":1581056,\"udpBurst\":2147483646},"
                             "\"multiValue\":{\"minSsThresh\":[16,32],\"engine\":[1,2,3]},"
                             "\"specialValue\":{\"ipFilters\":[{\"ip\":\"192.168.1.0\",\"mask\":24},"
                             "{\"ip\":\"10.0.0.1\",\"mask\":32}]}}";
    ASSERT_EQ(Load(file), 0);
    ASSERT_EQ(_QN_ModifyEngineConf(), 0);
    const std::string written = ReadFile(dir_.file("engine.conf"));
    EXPECT_EQ(Canon(written),
              "{\"singleValue\":{\"udpBurst\":2147483646,\"tcpFlags\":1581056,\"lttPort\":-1},"
              "\"multiValue\":{\"engine\":[1,2,3],\"minSsThresh\":[16,32]},"
              "\"specialValue\":{\"ipFilters\":[{\"ip\":\"192.168.1.0\",\"mask\":24},{\"ip\":\"10.0.0.1\",\"mask\":"
              "32}]}}");
    // Checked on the raw text, because Canon removes the layout.
    EXPECT_NE(written.find("\n  "), std::string::npos) << "pretty-printed";
    // The new content goes to engine.conf.bak first and is then renamed over engine.conf, so a
    // finished write leaves no .bak behind.
    EXPECT_FALSE(qntest::FileExists(dir_.file("engine.conf.bak")));
    struct stat st;
    ASSERT_EQ(stat(dir_.file("engine.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Empties the tables so that the values below can only come from the file. lttPort was held as
    // 4294967295, written as -1 and must come back as 4294967295.
    QN_EngineParamReset();
    ASSERT_EQ(QN_LoadEngineConf(dir_.file("engine.conf").c_str()), 0);
    EXPECT_EQ(QN_EngineSingleParamRow(SingleRow("lttPort"))->Value, 4294967295u);
    EXPECT_EQ(QN_EngineSingleParamRow(SingleRow("udpBurst"))->Value, 2147483646u);
    EXPECT_EQ(QN_EngineMultiParamRow(MultiRow("engine"))->Value[2], 3u);
    BOOL set = FALSE;
    EXPECT_EQ(QN_EngineIpFilter(&set)->Num, 2);
    EXPECT_TRUE(set);
}

TEST_F(EngineParams, WriterKeepsTheOldFileWhenItCannotRename)
{
    ASSERT_EQ(Load("{\"singleValue\":{\"lttPort\":1}}"), 0);
    // A folder in the backup file's place: the write fails and engine.conf stays as it was.
    ASSERT_EQ(mkdir(dir_.file("engine.conf.bak").c_str(), 0700), 0);
    // A folder cannot be opened for writing even by root, so this failure happens whichever user
    // runs the tests.
    EXPECT_LT(_QN_ModifyEngineConf(), 0);
    // Compared byte for byte, without Canon: even a rewrite with the same values but other spacing
    // would show.
    EXPECT_EQ(ReadFile(dir_.file("engine.conf")), "{\"singleValue\":{\"lttPort\":1}}");
    rmdir(dir_.file("engine.conf.bak").c_str());
}

TEST_F(EngineParams, ValueFormatText)
{
    const uint32_t v[] = {1, 2, 3};
    char buf[16] = "";
    // The values are joined by commas and closed with one space, so three one-digit values take
    // six characters and a terminator, seven bytes in all. That fits 16 but not the 5 bytes of the
    // next case.
    EXPECT_EQ(_QN_GetEngineValueFormatStr(v, 3, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "1,2,3 ");
    char small[5] = "";
    EXPECT_EQ(_QN_GetEngineValueFormatStr(v, 3, small, sizeof(small)), -ENOBUFS);
    EXPECT_EQ(_QN_GetEngineValueFormatStr(nullptr, 3, buf, sizeof(buf)), -EINVAL);
    // With a count of 0 the call succeeds without touching the buffer, so a caller sees whatever
    // was there before and must not expect an empty string.
    char untouched[4] = "ab";
    EXPECT_EQ(_QN_GetEngineValueFormatStr(v, 0, untouched, sizeof(untouched)), 0);
    EXPECT_STREQ(untouched, "ab");
}

// ---- the push ----

QN_CONF_ENGINE Record(const std::string &Payload)
{
    QN_CONF_ENGINE r;
    // The fill makes a payload of the wrong length fail the field checks that follow; a zeroed
    // record could pass for a real one with empty fields.
    memset(&r, 0xEE, sizeof(r));
    if (Payload.size() == sizeof(r))
        memcpy(&r, Payload.data(), sizeof(r));
    return r;
}

// Adds a recorder that stands in for the engine module on the IMC channel, noting each request and
// giving the answer a test has chosen.
class EnginePush : public EngineParams {
protected:
    void SetUp() override
    {
        // The base part runs first so that paths and tables are ready. GTEST_SKIP returns from
        // SetUp, so without root the recorder is not started and the test body is not run, though
        // TearDown still is.
        EngineParams::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "IMC serves root only";
        ASSERT_TRUE(imc_.Start({QN_IMC_MOD_ENGINE}));
    }
    ImcRecorder imc_;
};

TEST_F(EnginePush, NothingSetSendsNothing)
{
    ASSERT_EQ(Load("{}"), 0);
    EXPECT_EQ(QN_SetEngineParam(), 0);
    EXPECT_TRUE(ImcRecorder::Requests().empty());
}

TEST_F(EnginePush, SetRowsInTableOrderThenTheFilter)
{
    // Three single values, one multi value and the filter make the five requests expected below.
    // lttPort stands first in the file but goes out second, after conservMode, because the table
    // sets the order.
    ASSERT_EQ(Load("{\"singleValue\":{\"lttPort\":18001,\"conservMode\":1,\"lttSynRetries\":9999},"
                   "\"multiValue\":{\"engine\":[1000000,500000,0]},"
                   "\"specialValue\":{\"ipFilters\":[{\"ip\":\"10.0.0.1\",\"mask\":32},"
                   "{\"ip\":\"192.168.0.0\",\"mask\":16}]}}"),
              0);
    EXPECT_EQ(QN_SetEngineParam(), 0);
    const std::vector<qnagenttest::ImcRequest> reqs = ImcRecorder::Requests();
    ASSERT_EQ(reqs.size(), 5u);
    struct Single {
        uint8_t Type;
        // lttSynRetries was given as 9999, a retired default, and so goes out as 30.
        uint32_t Value;
    } singles[] = {{19, 1}, {81, 18001}, {83, 30}};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(reqs[i].Mod, QN_IMC_MOD_ENGINE);
        EXPECT_EQ(reqs[i].Op, QN_IMC_ENGINE_OPTYPE_SET);
        ASSERT_EQ(reqs[i].Payload.size(), 104u);
        QN_CONF_ENGINE expect;
        // The whole record is compared as raw bytes, padding and unused fields included, so it has
        // to start from zero before the few fields are set.
        memset(&expect, 0, sizeof(expect));
        expect.ConfType = QN_CONF_ENGINE_TYPE_NONE;
        expect.Conf.Type = singles[i].Type;
        expect.Conf.Value = singles[i].Value;
        EXPECT_EQ(reqs[i].Payload, std::string(reinterpret_cast<const char *>(&expect), sizeof(expect))) << i;
    }
    QN_CONF_ENGINE multi;
    memset(&multi, 0, sizeof(multi));
    multi.ConfType = QN_CONF_ENGINE_TYPE_MULTI;
    multi.MultiConf.Type = 33;
    // The third value is 0 and is already there from the memset, but it counts: Num is 3, not 2.
    multi.MultiConf.Num = 3;
    multi.MultiConf.Value[0] = 1000000;
    multi.MultiConf.Value[1] = 500000;
    EXPECT_EQ(reqs[3].Payload, std::string(reinterpret_cast<const char *>(&multi), sizeof(multi)));
    const QN_CONF_ENGINE filter = Record(reqs[4].Payload);
    EXPECT_EQ(filter.ConfType, QN_CONF_ENGINE_TYPE_PCAP_IP_FILTER);
    EXPECT_EQ(filter.PcapIpFilterConf.Num, 2);
    EXPECT_EQ(filter.PcapIpFilterConf.FilterIp[0], 0x0A000001u);
    EXPECT_EQ(filter.PcapIpFilterConf.FilterIpMask[1], 16);
    EXPECT_EQ(reqs[4].Payload.substr(48), std::string(56, '\0')) << "entries past the count and the tail are zero";
}

TEST_F(EnginePush, FailedRowsLoseTheirMarkAndTheLastFailureIsReturned)
{
    ASSERT_EQ(Load("{\"singleValue\":{\"conservMode\":1,\"dataCompEnable\":1,\"engSysEnable\":1,\"udpBurst\":5}}"), 0);
    // Answers are handed out in push order, which is the table order of these four rows:
    // conservMode passes, dataCompEnable fails, engSysEnable passes and udpBurst fails.
    ImcRecorder::AnswerSequence({0, -EINVAL, 0, -ENOENT});
    // A failure does not stop the push, since all four requests arrive. The result is -ENOENT from
    // the last failure, not -EINVAL from the first.
    EXPECT_EQ(QN_SetEngineParam(), -ENOENT);
    EXPECT_EQ(ImcRecorder::Requests().size(), 4u);
    EXPECT_TRUE(QN_EngineSingleParamRow(SingleRow("conservMode"))->IsSet);
    EXPECT_FALSE(QN_EngineSingleParamRow(SingleRow("dataCompEnable"))->IsSet);
    EXPECT_TRUE(QN_EngineSingleParamRow(SingleRow("engSysEnable"))->IsSet);
    EXPECT_FALSE(QN_EngineSingleParamRow(SingleRow("udpBurst"))->IsSet);
    // A later push leaves the failed rows out.
    ImcRecorder::Clear();
    EXPECT_EQ(QN_SetEngineParam(), 0);
    EXPECT_EQ(ImcRecorder::Requests().size(), 2u);
}

TEST_F(EnginePush, FilterRefusedLosesItsMark)
{
    ASSERT_EQ(Load("{\"specialValue\":{\"ipFilters\":[{\"ip\":\"10.0.0.1\",\"mask\":8}]}}"), 0);
    ImcRecorder::Answer(-EINVAL);
    EXPECT_EQ(QN_SetEngineParam(), -EINVAL);
    // Starts as TRUE so that only a written FALSE passes. The refusal clears the mark, and a later
    // push would then have no filter to send.
    BOOL set = TRUE;
    QN_EngineIpFilter(&set);
    EXPECT_FALSE(set);
}

// The datapath's module 8 in a process without engines: a SET of anything but exactly 104 bytes
// is -22, a well-formed one finds no engine to apply to (-2) before its kind is looked at. The
// kinds are checked with engines running in tests/qnconn/engine_config_test.cpp.
TEST(EngineModule8, RequestChecks)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "IMC serves root only";
    // Registers the datapath's own handler for the module. The recorder is then started with an
    // empty module list, unlike in EnginePush, so it serves the channel without answering for the
    // engine itself.
    ASSERT_EQ(QN_EngineImcConfInit(), 0);
    ImcRecorder imc;
    ASSERT_TRUE(imc.Start({}));
    struct Case {
        uint16_t Op;
        size_t Len;
        uint8_t Kind;
        int Rc;
    } cases[] = {
        {QN_IMC_ENGINE_OPTYPE_SET, 104, QN_CONF_ENGINE_TYPE_NONE, -ENOENT},
        {QN_IMC_ENGINE_OPTYPE_SET, 104, QN_CONF_ENGINE_TYPE_MULTI, -ENOENT},
        {QN_IMC_ENGINE_OPTYPE_SET, 104, QN_CONF_ENGINE_TYPE_PCAP_IP_FILTER, -ENOENT},
        {QN_IMC_ENGINE_OPTYPE_SET, 104, QN_CONF_ENGINE_TYPE_BANDLIMIT, -ENOENT},
        {QN_IMC_ENGINE_OPTYPE_SET, 104, QN_CONF_ENGINE_TYPE_MAX, -ENOENT},
        {QN_IMC_ENGINE_OPTYPE_GET, 104, QN_CONF_ENGINE_TYPE_NONE, -EINVAL},
        {QN_IMC_ENGINE_OPTYPE_SET, 103, QN_CONF_ENGINE_TYPE_NONE, -EINVAL},
        {QN_IMC_ENGINE_OPTYPE_SET, 105, QN_CONF_ENGINE_TYPE_NONE, -EINVAL},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> payload(c.Len, 0);
        // The kind is the first byte of the record, and the rest stays zero.
        payload[0] = c.Kind;
        EXPECT_EQ(QN_ImcConfSet(QN_IMC_MOD_ENGINE, c.Op, payload.data(), payload.size()), c.Rc)
            << c.Op << " " << c.Len << " " << int(c.Kind);
    }
    // Stopped by hand, since the destructor would run only after the next line: no request may
    // arrive once the handler is gone.
    imc.Stop();
    QN_EngineImcConfExit();
}

// ---- the controller's task ----

struct Item {
    // The controller's number, the OrchType of the tables, not the type the engine is sent. The
    // values below are taken as one list: a single value has one entry, and a filter has an
    // address and a mask for each pair.
    uint32_t Type;
    std::vector<uint32_t> Values;
};

// Runs the controller's task against the recorder, so tests can check the return value, the
// pushes, the tables, engine.conf and the queued result together. Being built on EnginePush, it is
// skipped without root as well.
class EngineTask : public EnginePush {
protected:
    // Each task queues its result for the controller: the queue is emptied again, so no message
    // of this test stays in the client's memory for the tests after it.
    void TearDown() override
    {
        qnagenttest::TakeSent();
        EnginePush::TearDown();
    }
    // Builds the protobuf message by hand and gives it to the task. All arrays it points to belong
    // to local vectors, so the message must not be released with protobuf-c's own free functions.
    QN_ERR_T Run(const std::vector<Item> &Items)
    {
        // Sized once and never grown, because ptrs keeps the addresses of its elements.
        std::vector<EngineConf> confs(Items.size());
        std::vector<EngineConf *> ptrs;
        std::vector<std::vector<uint32_t>> values;
        // Copied because the message holds a plain writable pointer, which cannot point into the
        // const Items.
        for (const Item &i : Items)
            values.push_back(i.Values);
        for (size_t i = 0; i < Items.size(); i++) {
            // The init call overwrites the whole structure, so the fields have to be filled in
            // after it.
            engine_conf__init(&confs[i]);
            confs[i].type = Items[i].Type;
            confs[i].n_value = values[i].size();
            confs[i].value = values[i].empty() ? nullptr : values[i].data();
            ptrs.push_back(&confs[i]);
        }
        EngineParam pb;
        engine_param__init(&pb);
        pb.n_engineconfs = ptrs.size();
        pb.engineconfs = ptrs.data();
        return QN_AgentConfigEngineParam(&pb);
    }
};

TEST_F(EngineTask, ItemsByOrchestratorType)
{
    // Two kinds of bad item are told apart. Types without a row, wrong value counts and odd or
    // overlong filter lists are skipped and the task still returns 0; 18 filter values would be
    // nine pairs, one more than the record holds. Types 0, 450 and 505 and a filter mask of 33
    // stop the task with -EINVAL, and the lttPort item behind them is not pushed.
    struct Case {
        const char *Name;
        std::vector<Item> Items;
        QN_ERR_T Rc;
        size_t Pushes;
    } cases[] = {
        {"Empty", {}, 0, 0},
        {"SingleValue", {{QN_ENGINE_PARAM_LTT_PORT, {18005}}}, 0, 1},
        {"SingleUnchangedIsNotPushed",
         {{QN_ENGINE_PARAM_LTT_PORT, {18005}}, {QN_ENGINE_PARAM_LTT_PORT, {18005}}},
         0,
         1},
        {"NoRowIsSkipped", {{13, {1}}, {14, {1}}, {76, {1}}, {210, {1, 2}}, {301, {1}}}, 0, 0},
        {"WrongCountIsSkipped", {{QN_ENGINE_PARAM_LTT_PORT, {1, 2}}, {QN_ENGINE_PARAM_RTO_LIMIT, {1}}}, 0, 0},
        {"MultiValue", {{QN_ENGINE_PARAM_RTO_LIMIT, {7, 100}}}, 0, 1},
        {"FilterOddOrLongIsSkipped",
         {{QN_ENGINE_PARAM_IP_FILTER, {1, 2, 3}},
          {QN_ENGINE_PARAM_IP_FILTER, std::vector<uint32_t>(18, 1)},
          {QN_ENGINE_PARAM_IP_FILTER, {}}},
         0,
         0},
        {"Filter", {{QN_ENGINE_PARAM_IP_FILTER, {0x0A000001, 32, 0x0A000002, 24}}}, 0, 1},
        {"FilterMask33Stops",
         {{QN_ENGINE_PARAM_IP_FILTER, {0x0A000001, 33}}, {QN_ENGINE_PARAM_LTT_PORT, {9}}},
         -EINVAL,
         0},
        {"SpecialOtherThan400Stops", {{450, {1}}, {QN_ENGINE_PARAM_LTT_PORT, {9}}}, -EINVAL, 0},
        {"Type0Stops", {{0, {1}}}, -EINVAL, 0},
        {"Type505Stops", {{505, {1}}}, -EINVAL, 0},
        {"PmtuTimeoutIgnored", {{QN_ENGINE_PARAM_PMTU_TIMEOUT_MS, {5}}}, 0, 0},
        {"GlobalWithoutValueSkipped", {{QN_ENGINE_PARAM_LTT_MAX_NUM, {}}}, 0, 0},
    };
    for (const Case &c : cases) {
        // Needed for the push counts: a value equal to the one already held is not sent again, so
        // what an earlier case applied could swallow a push here.
        QN_EngineParamReset();
        ImcRecorder::Clear();
        EXPECT_EQ(Run(c.Items), c.Rc) << c.Name;
        EXPECT_EQ(ImcRecorder::Requests().size(), c.Pushes) << c.Name;
    }
}

// Every task is answered with a task result (type 471, module 2): 0, 2 with "Has diff conf"
// while a difference file is not empty, 1 with error 2 for a stop or a refused push.
TEST_F(EngineTask, TaskResults)
{
    // Results are queued for the controller, and this makes the queue available; without it
    // TakeSent would have nothing to hand back.
    ASSERT_TRUE(qnagenttest::SendQueueReady());
    struct Case {
        const char *Name;
        std::vector<Item> Items;
        // A difference file with an empty singleValue object holds no rows but still gives status
        // 2, while a file of zero length does not. What counts is that the file has content.
        const char *Diff; // engine.conf.diff's content; nullptr: none
        int32_t Answer;
        uint32_t Status;
        bool HasError;
        uint32_t ErrorId;
        const char *Msg;
    } cases[] = {
        {"Empty", {}, nullptr, 0, 0, false, 0, nullptr},
        {"EmptyWithDiff", {}, "{\"singleValue\":{}}", 0, 2, true, 1, "Has diff conf"},
        {"EmptyDiffFileCountsAsNone", {}, "", 0, 0, false, 0, nullptr},
        {"Applied", {{QN_ENGINE_PARAM_LTT_PORT, {18009}}}, nullptr, 0, 0, false, 0, nullptr},
        {"PushRefused", {{QN_ENGINE_PARAM_UDP_BURST, {9}}}, nullptr, -EINVAL, 1, true, 2, nullptr},
        {"Stopped", {{0, {1}}}, nullptr, 0, 1, true, 2, nullptr},
    };
    for (const Case &c : cases) {
        QN_EngineParamReset();
        ImcRecorder::Clear();
        ImcRecorder::Answer(c.Answer);
        // Removed in each round, since the file of an earlier case would turn a plain 0 into
        // status 2.
        unlink(dir_.file("engine.conf.diff").c_str());
        if (c.Diff != nullptr)
            WriteFile(dir_.file("engine.conf.diff"), c.Diff);
        // The return value is left aside on purpose: the outcome is read from the queued message.
        Run(c.Items);
        std::vector<qnagenttest::SentMsg> sent = qnagenttest::TakeSent();
        ASSERT_EQ(sent.size(), 1u) << c.Name;
        // The links are tested from left to right, so a null message or base ends the test here
        // and not in a crash further down.
        ASSERT_TRUE(sent[0] && sent[0]->msgbase && sent[0]->msgbase->taskresult) << c.Name;
        const TaskResultC2O *r = sent[0]->msgbase->taskresult;
        EXPECT_EQ(r->moduleid, 2u) << c.Name;
        EXPECT_EQ(r->status, c.Status) << c.Name;
        EXPECT_EQ(r->has_errorid != 0, c.HasError) << c.Name;
        // An optional protobuf field has meaning only when its has_ flag is set.
        if (c.HasError) {
            EXPECT_EQ(r->errorid, c.ErrorId) << c.Name;
        }
        // A std::string must not be built from null, so a missing message is shown as a dash on
        // both sides.
        EXPECT_EQ(std::string(r->msg != nullptr ? r->msg : "-"), std::string(c.Msg != nullptr ? c.Msg : "-")) << c.Name;
    }
    unlink(dir_.file("engine.conf.diff").c_str());
}

TEST_F(EngineTask, AppliedValuesReachTheTablesAndTheFile)
{
    // One task with all three kinds of item. Each has to end up in its table and in engine.conf,
    // where the address 0x0A000001 is written as the text 10.0.0.1.
    ASSERT_EQ(Run({{QN_ENGINE_PARAM_LTT_PORT, {18005}},
                   {QN_ENGINE_PARAM_RTO_LIMIT, {7, 100}},
                   {QN_ENGINE_PARAM_IP_FILTER, {0x0A000001, 32}}}),
              0);
    EXPECT_EQ(QN_EngineSingleParamRow(SingleRow("lttPort"))->Value, 18005u);
    EXPECT_EQ(QN_EngineMultiParamRow(MultiRow("rtoLimit"))->Value[1], 100u);
    // Only rows that are set are written, so the file holds these three and none of the built-in
    // values.
    EXPECT_EQ(Canon(ReadFile(dir_.file("engine.conf"))),
              "{\"singleValue\":{\"lttPort\":18005},\"multiValue\":{\"rtoLimit\":[7,100]},"
              "\"specialValue\":{\"ipFilters\":[{\"ip\":\"10.0.0.1\",\"mask\":32}]}}");
    // The same filter again is not pushed; the same pairs in another order are.
    ImcRecorder::Clear();
    // The tables are not reset before this, so the filter from the first task is still held and
    // there is nothing to send.
    ASSERT_EQ(Run({{QN_ENGINE_PARAM_IP_FILTER, {0x0A000001, 32}}}), 0);
    EXPECT_TRUE(ImcRecorder::Requests().empty());
}

TEST_F(EngineTask, RefusedPushStillAppliesTheRest)
{
    // The first push, for lttPort, is refused and the second, for udpBurst, accepted.
    ImcRecorder::AnswerSequence({-EINVAL, 0});
    // The task returns 0 although a push was refused, so the return value alone does not tell a
    // caller that each item was applied.
    EXPECT_EQ(Run({{QN_ENGINE_PARAM_LTT_PORT, {18005}}, {QN_ENGINE_PARAM_UDP_BURST, {9000}}}), 0);
    EXPECT_FALSE(QN_EngineSingleParamRow(SingleRow("lttPort"))->IsSet);
    EXPECT_EQ(QN_EngineSingleParamRow(SingleRow("udpBurst"))->Value, 9000u);
    // The refused row lost its mark and is left out of the file. An empty multiValue object is
    // still written, while specialValue appears only when a filter is set.
    EXPECT_EQ(Canon(ReadFile(dir_.file("engine.conf"))), "{\"singleValue\":{\"udpBurst\":9000},\"multiValue\":{}}");
}

TEST_F(EngineTask, DiffFileHoldsItsRowsOnlyWhileItExists)
{
    WriteFile(dir_.file("engine.conf.diff"), "{\"singleValue\":{\"lttPort\":18002}}");
    // This load puts 18002 in the table and marks the row as held locally.
    ASSERT_EQ(QN_LoadEngineConf(dir_.file("engine.conf.diff").c_str()), 0);
    // The controller's 18005 is dropped without an error: nothing is pushed and the row keeps
    // 18002.
    EXPECT_EQ(Run({{QN_ENGINE_PARAM_LTT_PORT, {18005}}}), 0);
    EXPECT_TRUE(ImcRecorder::Requests().empty());
    EXPECT_EQ(QN_EngineSingleParamRow(SingleRow("lttPort"))->Value, 18002u);
    unlink(dir_.file("engine.conf.diff").c_str());
    // With the file gone the same item goes through, with no reset or reload in between: the hold
    // depends on the file being there, not on the mark alone.
    EXPECT_EQ(Run({{QN_ENGINE_PARAM_LTT_PORT, {18005}}}), 0);
    EXPECT_EQ(ImcRecorder::Requests().size(), 1u);
    EXPECT_EQ(QN_EngineSingleParamRow(SingleRow("lttPort"))->Value, 18005u);
}

// ---- the difference file, against the installed default in a private mount namespace ----

// Runs Body in a child with a tmpfs over /etc (the installed default lives there), so nothing of
// the host's /etc is touched. The child's exit code: 0 when Body returned an empty text, else 1
// with the text on its standard error.
std::string InPrivateEtc(const std::function<std::string()> &Body)
{
    // The text from Body travels back to the parent through this pipe and becomes the function's
    // return value; an empty string means success.
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return "pipe failed";
    pid_t pid = QN_ForkProcess();
    if (pid == 0) {
        close(pipefd[0]);
        std::string why;
        // The order matters. The child first gets its own mount namespace, then makes every mount
        // in it private so that nothing spreads back to the host, and only then covers /etc. The
        // folder is made last, on the new tmpfs. The first step to fail ends the chain and leaves
        // its errno for the message.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") != 0 || mkdir("/etc/orvex", 0755) != 0)
            why = std::string("private /etc: ") + strerror(errno);
        else
            why = Body();
        if (!why.empty() && write(pipefd[1], why.data(), why.size()) < 0)
            _exit(2);
        // The child has to end here: returning would make it run the remaining tests a second
        // time. _exit also skips the exit handlers it inherited from the parent.
        _exit(why.empty() ? 0 : 1);
    }
    // The parent must give up its copy of the write end, or the read loop would never see the end
    // of the data.
    close(pipefd[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    // Read to the end before waiting: a child with more text than the pipe can hold blocks in
    // write until someone reads, and a parent already in waitpid would then wait forever.
    while ((n = read(pipefd[0], buf, sizeof(buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status))
        return "child ended abnormally";
    return out;
}

TEST_F(EngineParams, DifferenceFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs a private mount namespace";
    // The installed default that the cases are compared with. Its tcpFlags is 8192, or 0x2000, the
    // value a 0 is repaired to, so the TcpFlagsRepaired case finds no difference.
    const std::string def =
        "{\"singleValue\":{\"lttPort\":18000,\"tcpFlags\":8192},\"multiValue\":{\"engine\":[1000000,"
        "500000,0],\"minSsThresh\":[8,24]}}";
    // The comparison runs one way: keys of the default that the file in use lacks, as in
    // ChangedValue without tcpFlags, are not reported. rtoLimit [5,0] is not in the default but
    // matches the built-in table and is left out. A multi value of another length than the
    // default's gives -EINVAL, and then nothing is written, not even the udpBurst that does
    // differ.
    struct Case {
        const char *Name;
        std::string InUse;
        int Rc;
        const char *Diff; // nullptr: the old difference file stays
    } cases[] = {
        {"SameAsDefault", def, 0, nullptr},
        {"RetiredDefaultNeverDiffers", "{\"singleValue\":{\"lttSynRetries\":9999},\"multiValue\":{}}", 0, nullptr},
        {"TcpFlagsRepaired", "{\"singleValue\":{\"tcpFlags\":0},\"multiValue\":{}}", 0, nullptr},
        {"OnlyInUse", "{\"singleValue\":{\"udpBurst\":5},\"multiValue\":{}}", 0,
         "{\"singleValue\":{\"udpBurst\":5},\"multiValue\":{}}"},
        {"ChangedValue", "{\"singleValue\":{\"lttPort\":18001},\"multiValue\":{}}", 0,
         "{\"singleValue\":{\"lttPort\":18001},\"multiValue\":{}}"},
        {"MultiAsTableIsLeftOut", "{\"singleValue\":{},\"multiValue\":{\"rtoLimit\":[5,0]}}", 0, nullptr},
        {"MultiChanged", "{\"singleValue\":{},\"multiValue\":{\"minSsThresh\":[9,24]}}", 0,
         "{\"singleValue\":{},\"multiValue\":{\"minSsThresh\":[9,24]}}"},
        {"MultiWrongLength", "{\"singleValue\":{\"udpBurst\":5},\"multiValue\":{\"minSsThresh\":[9]}}", -EINVAL,
         nullptr},
        {"NoSingleValue", "{\"multiValue\":{}}", -EINVAL, nullptr},
    };
    // Known content placed before each run, so that a difference file left alone can be told from
    // one written anew.
    const std::string old = "{\"old\":1}";
    for (const Case &c : cases) {
        std::string why = InPrivateEtc([&]() -> std::string {
            // The table changes stay in the child, which has its own copy of the memory. The files
            // in dir_ are shared with the parent and the other cases, so each case writes them
            // again.
            QN_EngineParamReset();
            WriteFile("/etc/orvex/engine.conf", def);
            WriteFile(dir_.file("engine.conf"), c.InUse);
            WriteFile(dir_.file("engine.conf.diff"), old);
            const int rc = QN_CreateEngineConfDiff();
            if (rc != c.Rc)
                return "rc " + std::to_string(rc);
            const std::string diff = ReadFile(dir_.file("engine.conf.diff"));
            const std::string want = c.Diff != nullptr ? Canon(c.Diff) : old;
            // An untouched file must match to the byte, while a newly written one is compared by
            // content only.
            const std::string got = c.Diff != nullptr ? Canon(diff) : diff;
            return got == want ? "" : "diff " + diff;
        });
        EXPECT_EQ(why, "") << c.Name;
    }
    // Without the installed default nothing is compared.
    EXPECT_EQ(InPrivateEtc([&]() -> std::string {
                  // The private /etc/orvex starts out empty, so the default is missing here even
                  // on a host that has one installed.
                  WriteFile(dir_.file("engine.conf"), def);
                  return QN_CreateEngineConfDiff() == -ENOENT ? "" : "expected -2";
              }),
              "");
}

// ---- one parameter's JSON text ----

TEST(EngineParamText, GoldenTextsAndRoundTrip)
{
    QN_ENGINE_PARAM_CONF conf;
    // Zeroed because the round trip is checked with memcmp over the whole structure, where stray
    // bytes after the name or in unused slots would count as a difference.
    memset(&conf, 0, sizeof(conf));
    strcpy(conf.ParamName, "tcpFlags");
    conf.Type = 73;
    conf.Num = 1;
    conf.Value[0] = 1581056;
    char *text = QN_AgentEngineConfToJsonStr(&conf);
    ASSERT_NE(text, nullptr);
    // Values are written as decimal strings, while type and num are plain numbers.
    EXPECT_STREQ(text, "{ \"type\": 73, \"name\": \"tcpFlags\", \"num\": 1, \"value\": [ \"1581056\" ] }");
    QN_ENGINE_PARAM_CONF back;
    // Needs the same zero start as conf, since the reader is not expected to fill the bytes it has
    // no data for.
    memset(&back, 0, sizeof(back));
    EXPECT_EQ(QN_AgentEngineJsonStrToConf(&back, text), 0);
    EXPECT_EQ(memcmp(&back, &conf, sizeof(conf)), 0);
    // Each text is released with the function that belongs to the writer before the pointer is
    // reused for the next one.
    QN_AgentEngineJsonStrFree(text);

    // Value[0] still holds 1581056, yet the array comes out empty: Num alone decides how many
    // values are written.
    conf.Num = 0;
    text = QN_AgentEngineConfToJsonStr(&conf);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "{ \"type\": 73, \"name\": \"tcpFlags\", \"num\": 0, \"value\": [ ] }");
    QN_AgentEngineJsonStrFree(text);

    conf.Num = 2;
    // The largest 32-bit value must appear unsigned here, unlike in engine.conf, where it is
    // written as -1.
    conf.Value[0] = 4294967295u;
    conf.Value[1] = 0;
    text = QN_AgentEngineConfToJsonStr(&conf);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "{ \"type\": 73, \"name\": \"tcpFlags\", \"num\": 2, \"value\": [ \"4294967295\", \"0\" ] }");
    QN_AgentEngineJsonStrFree(text);
}

TEST(EngineParamText, Reader)
{
    // Keys may come in any order and values as strings or numbers. A value array that is missing,
    // is not an array, is longer than num or has a bad element gives -EINVAL. A missing type, a
    // type of 256, a name of 32 characters or a num of 9 gives -ENOMEM.
    struct Case {
        const char *Text;
        int Rc;
        uint32_t V0;
    } cases[] = {
        {"{\"value\":[\"7\"],\"num\":1,\"name\":\"x\",\"type\":2}", 0, 7},
        {"{\"type\":2,\"name\":\"x\",\"num\":1,\"value\":[12]}", 0, 12},
        {"{\"type\":2,\"name\":\"x\",\"num\":0,\"value\":[]}", 0, 99},
        {"{\"type\":2,\"name\":\"x\",\"num\":0}", -EINVAL, 99},
        {"{\"type\":2,\"name\":\"x\",\"num\":2,\"value\":[\"1\",\"2\",\"3\"]}", -EINVAL, 99},
        {"{\"type\":2,\"name\":\"x\",\"num\":1,\"value\":\"1\"}", -EINVAL, 99},
        {"{\"type\":2,\"name\":\"x\",\"num\":1,\"value\":[null]}", -EINVAL, 99},
        {"{\"type\":2,\"name\":\"x\",\"num\":1,\"value\":[\"abc\"]}", -EINVAL, 99},
        {"{\"type\":2,\"name\":\"x\",\"num\":1,\"value\":[\"-1\"]}", -EINVAL, 99},
        {"{\"type\":256,\"name\":\"x\",\"num\":1,\"value\":[\"1\"]}", -ENOMEM, 99},
        {"{\"type\":2,\"name\":\"0123456789012345678901234567890X\",\"num\":1,\"value\":[\"1\"]}", -ENOMEM, 99},
        {"{\"type\":2,\"name\":\"x\",\"num\":9,\"value\":[\"1\"]}", -ENOMEM, 99},
        {"{\"name\":\"x\",\"num\":1,\"value\":[\"1\"]}", -ENOMEM, 99},
        {"not json", -EINVAL, 99},
    };
    for (const Case &c : cases) {
        QN_ENGINE_PARAM_CONF conf;
        memset(&conf, 0, sizeof(conf));
        // A marker that shows whether the reader wrote a value: it must still be 99 after each
        // refusal, and also after a num of 0, which succeeds with nothing to store.
        conf.Value[0] = 99;
        EXPECT_EQ(QN_AgentEngineJsonStrToConf(&conf, c.Text), c.Rc) << c.Text;
        EXPECT_EQ(conf.Value[0], c.V0) << c.Text;
    }
}

} // namespace
