// The compiled codec against the expected wire schema (wire_schema.txt): every message and
// every field with its number, name, label, type, deprecated mark and default, and nothing
// beyond them.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cpe-agent/msg_descriptor_list.h"
#include "test_cpe_agent_paths.h"

namespace {

struct ExpectedField {
    unsigned Number;
    std::string Name;
    std::string Label;
    std::string Type;
    bool Deprecated = false;
    std::string Default; // empty: none declared
};

struct ExpectedMessage {
    std::string Name;
    std::vector<ExpectedField> Fields;
};

std::vector<ExpectedMessage> LoadExpected()
{
    std::vector<ExpectedMessage> out;
    std::ifstream in(QN_WIRE_SCHEMA_FILE);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "message") {
            out.push_back(ExpectedMessage{});
            words >> out.back().Name;
        } else if (kind == "field" && !out.empty()) {
            ExpectedField f;
            words >> f.Number >> f.Name >> f.Label >> f.Type;
            std::string flag;
            while (words >> flag) {
                if (flag == "deprecated")
                    f.Deprecated = true;
                else if (flag.rfind("default=", 0) == 0)
                    f.Default = flag.substr(8);
            }
            out.back().Fields.push_back(f);
        }
    }
    return out;
}

const std::vector<ExpectedMessage> &Expected()
{
    static const std::vector<ExpectedMessage> expected = LoadExpected();
    return expected;
}

const char *LabelName(ProtobufCLabel l)
{
    switch (l) {
    case PROTOBUF_C_LABEL_REQUIRED:
        return "required";
    case PROTOBUF_C_LABEL_OPTIONAL:
        return "optional";
    case PROTOBUF_C_LABEL_REPEATED:
        return "repeated";
    default:
        return "none";
    }
}

const char *ScalarName(ProtobufCType t)
{
    switch (t) {
    case PROTOBUF_C_TYPE_UINT32:
        return "uint32";
    case PROTOBUF_C_TYPE_UINT64:
        return "uint64";
    case PROTOBUF_C_TYPE_INT32:
        return "int32";
    case PROTOBUF_C_TYPE_INT64:
        return "int64";
    case PROTOBUF_C_TYPE_SINT32:
        return "sint32";
    case PROTOBUF_C_TYPE_BOOL:
        return "bool";
    case PROTOBUF_C_TYPE_STRING:
        return "string";
    case PROTOBUF_C_TYPE_BYTES:
        return "bytes";
    case PROTOBUF_C_TYPE_MESSAGE:
        return "message";
    default:
        return "other";
    }
}

// The name protoc gives the entry message of a map field: "params" -> "ParamsEntry".
std::string MapEntryName(const std::string &field)
{
    std::string out;
    bool up = true;
    for (char c : field) {
        if (c == '_') {
            up = true;
            continue;
        }
        out += up ? char(std::toupper(static_cast<unsigned char>(c))) : c;
        up = false;
    }
    return out + "Entry";
}

// The type of a compiled field written as the expected data writes it.
std::string CompiledType(const ProtobufCMessageDescriptor *owner, const ProtobufCFieldDescriptor *f)
{
    if (f->type != PROTOBUF_C_TYPE_MESSAGE)
        return ScalarName(f->type);
    const auto *sub = static_cast<const ProtobufCMessageDescriptor *>(f->descriptor);
    std::string entry = std::string(owner->name) + "." + MapEntryName(f->name);
    if (sub->name != entry)
        return sub->name;
    const ProtobufCFieldDescriptor *key = protobuf_c_message_descriptor_get_field(sub, 1);
    const ProtobufCFieldDescriptor *value = protobuf_c_message_descriptor_get_field(sub, 2);
    if (sub->n_fields != 2 || key == nullptr || value == nullptr || std::strcmp(key->name, "key") != 0 ||
        std::strcmp(value->name, "value") != 0)
        return std::string("malformed entry ") + sub->name;
    return "map<" + CompiledType(sub, key) + "," + CompiledType(sub, value) + ">";
}

std::string CompiledDefault(const ProtobufCFieldDescriptor *f)
{
    if (f->default_value == nullptr)
        return "";
    switch (f->type) {
    case PROTOBUF_C_TYPE_BOOL:
        return *static_cast<const protobuf_c_boolean *>(f->default_value) ? "true" : "false";
    case PROTOBUF_C_TYPE_UINT32:
        return std::to_string(*static_cast<const uint32_t *>(f->default_value));
    default:
        return "(unchecked default)";
    }
}

// Compares one message; appends a line per difference.
void CompareMessage(const ExpectedMessage &m, std::vector<std::string> *diffs)
{
    const ProtobufCMessageDescriptor *d = QnTestFindDescriptor(m.Name.c_str());
    if (d == nullptr) {
        diffs->push_back(m.Name + ": not compiled");
        return;
    }
    if (d->n_fields != m.Fields.size())
        diffs->push_back(m.Name + ": " + std::to_string(d->n_fields) + " compiled fields, " +
                         std::to_string(m.Fields.size()) + " expected");
    for (const ExpectedField &e : m.Fields) {
        const std::string where = m.Name + "." + e.Name + " (" + std::to_string(e.Number) + ")";
        const ProtobufCFieldDescriptor *f = protobuf_c_message_descriptor_get_field(d, e.Number);
        if (f == nullptr) {
            diffs->push_back(where + ": number not compiled");
            continue;
        }
        if (e.Name != f->name)
            diffs->push_back(where + ": compiled as " + f->name);
        if (e.Label != LabelName(f->label))
            diffs->push_back(where + ": label " + LabelName(f->label) + ", expected " + e.Label);
        std::string type = CompiledType(d, f);
        if (e.Type != type)
            diffs->push_back(where + ": type " + type + ", expected " + e.Type);
        if (e.Deprecated != ((f->flags & PROTOBUF_C_FIELD_FLAG_DEPRECATED) != 0))
            diffs->push_back(where + ": deprecated mark differs");
        if (e.Default != CompiledDefault(f))
            diffs->push_back(where + ": default '" + CompiledDefault(f) + "', expected '" + e.Default + "'");
    }
}

std::string Report(const std::vector<std::string> &diffs)
{
    std::string out;
    for (size_t i = 0; i < diffs.size() && i < 40; i++)
        out += "  " + diffs[i] + "\n";
    if (diffs.size() > 40)
        out += "  ... " + std::to_string(diffs.size() - 40) + " more\n";
    return out;
}

TEST(WireSchema, ExpectedDataIsReadable)
{
    ASSERT_FALSE(Expected().empty()) << "cannot read " << QN_WIRE_SCHEMA_FILE;
    std::set<std::string> names;
    for (const ExpectedMessage &m : Expected())
        EXPECT_TRUE(names.insert(m.Name).second) << m.Name << " listed twice";
}

TEST(WireSchema, EveryMessageAndFieldIsCompiledAsExpected)
{
    std::vector<std::string> diffs;
    size_t fields = 0;
    for (const ExpectedMessage &m : Expected()) {
        CompareMessage(m, &diffs);
        fields += m.Fields.size();
    }
    EXPECT_TRUE(diffs.empty()) << diffs.size() << " differences:\n" << Report(diffs);
    RecordProperty("messages", int(Expected().size()));
    RecordProperty("fields", int(fields));
}

TEST(WireSchema, CompiledSchemaHoldsNothingBeyondTheExpectedMessages)
{
    std::set<std::string> expected;
    std::set<std::string> entries; // entry messages of the expected map fields
    for (const ExpectedMessage &m : Expected()) {
        expected.insert(m.Name);
        for (const ExpectedField &f : m.Fields) {
            if (f.Type.rfind("map<", 0) == 0)
                entries.insert(m.Name + "." + MapEntryName(f.Name));
        }
    }
    std::vector<std::string> extra;
    size_t entryCount = 0;
    for (size_t i = 0; i < QnTestAllDescriptorCount; i++) {
        const std::string name = QnTestAllDescriptors[i]->name;
        if (entries.count(name) != 0)
            entryCount++;
        else if (expected.count(name) == 0)
            extra.push_back(name);
    }
    EXPECT_TRUE(extra.empty()) << Report(extra);
    EXPECT_EQ(entryCount, entries.size());
    EXPECT_EQ(QnTestAllDescriptorCount, expected.size() + entries.size())
        << "compiled descriptors: the expected messages plus one entry message per map field";
    std::cout << "compiled schema: " << expected.size() << " messages and " << entryCount << " map entry messages ("
              << QnTestAllDescriptorCount << " descriptors)\n";
}

TEST(WireSchema, NoPackageNoPackedFieldAndNoOneof)
{
    std::vector<std::string> diffs;
    for (size_t i = 0; i < QnTestAllDescriptorCount; i++) {
        const ProtobufCMessageDescriptor *d = QnTestAllDescriptors[i];
        if (d->package_name != nullptr && d->package_name[0] != '\0')
            diffs.push_back(std::string(d->name) + ": package " + d->package_name);
        for (unsigned k = 0; k < d->n_fields; k++) {
            if (d->fields[k].flags & (PROTOBUF_C_FIELD_FLAG_PACKED | PROTOBUF_C_FIELD_FLAG_ONEOF))
                diffs.push_back(std::string(d->name) + "." + d->fields[k].name + ": packed or in a oneof");
            if (std::strcmp(ScalarName(d->fields[k].type), "other") == 0)
                diffs.push_back(std::string(d->name) + "." + d->fields[k].name + ": unexpected scalar type");
        }
    }
    EXPECT_TRUE(diffs.empty()) << Report(diffs);
}

// Names of the generated interface, as the code generator derives them from message names.
TEST(WireSchema, GeneratedNamesFollowTheCodeGenerator)
{
    AUConfigResultC2O au;
    auconfig_result__c2_o__init(&au);
    KMKeyItem key;
    kmkey_item__init(&key);
    Ipv6Cidr cidr;
    ipv6_cidr__init(&cidr);
    PublishedAUList list;
    published_aulist__init(&list);
    RouteO2C route;
    route__o2_c__init(&route);
    PayloadType env;
    payload_type__init(&env);
    BaseForward fwd;
    base_forward__init(&fwd);
    CsvrChangeNotifyO2C notify;
    csvr_change_notify__o2_c__init(&notify);

    EXPECT_STREQ(au.base.descriptor->name, "AUConfigResult_C2O");
    EXPECT_STREQ(key.base.descriptor->name, "KMKeyItem");
    EXPECT_STREQ(cidr.base.descriptor->name, "Ipv6Cidr");
    EXPECT_STREQ(list.base.descriptor->name, "PublishedAUList");
    EXPECT_STREQ(route.base.descriptor->name, "Route_O2C");
    EXPECT_EQ(env.base.descriptor, &payload_type__descriptor);
    // Members are lower-cased without underscores; C keywords get a trailing underscore.
    EXPECT_EQ(fwd.has_revalflag, 0);
    notify.switch_ = 1;
    EXPECT_EQ(notify.n_csvrlist, 0u);
}

} // namespace
