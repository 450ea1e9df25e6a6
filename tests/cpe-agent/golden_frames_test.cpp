// The codec against independent encoders and decoders of the same schema file: frames that
// Python's protobuf runtime encoded (golden_frames.py, run at build time) decode here, and
// frames packed here decode with protoc --decode.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "cpe-agent/src/base/pb_unpacked.h"
#include "tests/common/run_process.h"
#include "tests/cpe-agent/msg_descriptor_list.h"
#include "tests/cpe-agent/pb_reflect.h"
#include "tests/cpe-agent/sample_messages.h"
#include "test_cpe_agent_paths.h"

namespace {

std::string ReadGolden(const std::string &name)
{
    std::ifstream in(std::string(QN_GOLDEN_DIR) + "/" + name + ".bin", std::ios::binary);
    EXPECT_TRUE(in.good()) << "golden frame " << name << " missing";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

QnPayloadTypePtr DecodeGolden(const std::string &name)
{
    static std::string keep; // the handle does not refer to the bytes, but keep them simple
    keep = ReadGolden(name);
    return QnUnpackPayloadType(reinterpret_cast<const uint8_t *>(keep.data()), keep.size());
}

std::string Pack(const PayloadType *env)
{
    std::string wire(payload_type__get_packed_size(env), '\0');
    payload_type__pack(env, reinterpret_cast<uint8_t *>(&wire[0]));
    return wire;
}

TEST(GoldenFrames, LoginFromPython)
{
    QnPayloadTypePtr p = DecodeGolden("login");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->netid, 0u);
    EXPECT_EQ(p->transactionid, 7u);
    EXPECT_EQ(p->errorcode, 4u);
    const LoginC2O *l = p->msgbase->login;
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(l->version, "6.1.0");
    EXPECT_EQ(l->timestamp, 1700000000123456ull);
    ASSERT_EQ(l->n_features, 4u);
    EXPECT_EQ(l->features[3], 65656u);
    EXPECT_TRUE(l->restartflag);
    EXPECT_TRUE(l->has_persistrecover);
    EXPECT_FALSE(l->persistrecover);
    EXPECT_EQ(l->csvrswitchinfo->reason, 1u);
    EXPECT_STREQ(l->csvrswitchinfo->originalcsvr->addr, "10.0.0.1");
    EXPECT_STREQ(l->mobileinfo->token, "tok-abc");
    EXPECT_EQ(l->keyinfo[0]->groupkey[0]->groupid, 0x123456789Aull);
    EXPECT_EQ(std::strlen(l->keyinfo[0]->groupkey[0]->firstkeydigest), 64u);

    // The same login built here packs to the very bytes Python wrote.
    auto msg = std::make_unique<QN_MSG>();
    PayloadType *mine = QnSampleLogin(msg.get());
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(Pack(mine), ReadGolden("login"));
}

TEST(GoldenFrames, ConfigureFromPython)
{
    QnPayloadTypePtr p = DecodeGolden("configure");
    ASSERT_TRUE(p);
    EXPECT_STREQ(p->businesskey, "bk-0001");
    const ConfigureO2C *c = p->msgbase->configure;
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->n_tasks, 7u);

    const LanItem *lan = c->tasks[0]->lan;
    EXPECT_EQ(lan->netlist[0]->cidr->ip, 0x0A010000u);
    EXPECT_EQ(lan->netlist[1]->iprange->begin, 0xC0A80164u);
    EXPECT_EQ(lan->lanrouteconf[0]->ipv6netlist[0]->ipv6cidr->ipv6mask, 32u);
    EXPECT_TRUE(lan->virtual_);

    const PolicyItem *pol = c->tasks[1]->policy;
    EXPECT_FALSE(pol->forwardparams->has_revalflag);
    EXPECT_TRUE(pol->forwardparams->revalflag);
    EXPECT_EQ(pol->match->fivetuple->dstports[0]->begin, 443u);
    EXPECT_FALSE(pol->match->fivetuple->dstports[0]->has_len);
    EXPECT_EQ(pol->action->conns[0]->label, 5u);

    const TunnelRttItem *t = c->tasks[2]->tunnelrtt[0];
    ASSERT_EQ(t->n_path, 3u);
    EXPECT_EQ(t->path[2], 13u);
    ASSERT_EQ(t->localipv6.len, 16u);
    EXPECT_EQ(t->localipv6.data[15], 15);
    EXPECT_EQ(t->cryptoconf->keyencryptinfo->encryptkid, (0x1234ull << 8) | 7);
    EXPECT_EQ(t->encryptionparams, nullptr);

    EXPECT_TRUE(c->tasks[3]->natswitch->sipenable);
    EXPECT_FALSE(c->tasks[3]->natswitch->has_ftpenable);

    // The deprecated engine list with its parameter map; the generated members carry the
    // deprecated attribute, which is what this check reads past.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ASSERT_EQ(c->tasks[4]->n_engine, 1u);
    const EngineItem *e = c->tasks[4]->engine[0];
#pragma GCC diagnostic pop
    ASSERT_EQ(e->n_params, 1u);
    EXPECT_STREQ(e->params[0]->key, "tcpFlags");
    EXPECT_STREQ(e->params[0]->value, "0x12");

    EXPECT_EQ(c->tasks[5]->systemconf->timezone->timezonegmtoffset, -480);

    const BgpNeighbor *n = c->tasks[6]->bgpneighbor[0];
    EXPECT_EQ(n->weight, 200u);
    ASSERT_EQ(n->base.n_unknown_fields, 1u);
    EXPECT_EQ(n->base.unknown_fields[0].tag, 17u);
}

TEST(GoldenFrames, ReportsFromPython)
{
    QnPayloadTypePtr stats = DecodeGolden("stats_fragment");
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->fraginfo->fragseq, 3u);
    EXPECT_TRUE(stats->fraginfo->endflag);
    ASSERT_EQ(stats->msgbase->n_statsreportv2, 1u);
    EXPECT_EQ(stats->msgbase->statsreportv2[0]->timestamp, 1700000000000ull);

    QnPayloadTypePtr audit = DecodeGolden("access_audit");
    ASSERT_TRUE(audit);
    EXPECT_TRUE(audit->has_messageid);
    EXPECT_EQ(audit->messageid, 2147483646u);
    const AccessAuditStats *a = audit->msgbase->accessauditreport->accessauditstats[0];
    EXPECT_STREQ(a->url, "http://example.com/index.html");
    EXPECT_EQ(a->dstport, 80u);

    QnPayloadTypePtr rate = DecodeGolden("signed_values");
    ASSERT_TRUE(rate);
    EXPECT_EQ(rate->msgbase->ratelimitreport->ratelimitstats[0]->bucketsurplus, -123456789012ll);
    EXPECT_EQ(rate->msgbase->ratelimitreport->ratelimitstats[0]->smoothedrate, 1ull << 33);

    QnPayloadTypePtr wifi = DecodeGolden("wifi_status");
    ASSERT_TRUE(wifi);
    EXPECT_EQ(wifi->msgbase->wifistationstatusreport->wifistationstatusreport[0]->signalstrength, -67);
}

TEST(GoldenFrames, IncompleteFramesFromPythonDoNotDecode)
{
    EXPECT_FALSE(DecodeGolden("missing_required"));
    EXPECT_FALSE(DecodeGolden("missing_nested_required"));
}

TEST(GoldenFrames, PackedRepeatedNumbersAreRead)
{
    QnPayloadTypePtr p = DecodeGolden("packed_features");
    ASSERT_TRUE(p);
    const LoginC2O *l = p->msgbase->login;
    ASSERT_EQ(l->n_features, 3u);
    EXPECT_EQ(l->features[0], 1u);
    EXPECT_EQ(l->features[1], 300u);
    EXPECT_EQ(l->features[2], 65537u);
}

// Every message of the schema, filled by the shared rule in Python, decodes to what the same
// rule gives here, and both encoders write the same bytes.
TEST(GoldenFrames, EveryMessageMatchesPython)
{
    const std::string all = ReadGolden("all_messages");
    ASSERT_FALSE(all.empty());
    auto msg = std::make_unique<QN_MSG>();
    size_t pos = 0, count = 0;
    while (pos < all.size()) {
        ASSERT_LE(pos + 2, all.size());
        size_t nameLen = uint8_t(all[pos]) | size_t(uint8_t(all[pos + 1])) << 8;
        pos += 2;
        ASSERT_LE(pos + nameLen + 4, all.size());
        const std::string name = all.substr(pos, nameLen);
        pos += nameLen;
        size_t len = 0;
        for (int i = 3; i >= 0; i--)
            len = len << 8 | uint8_t(all[pos + size_t(i)]);
        pos += 4;
        ASSERT_LE(pos + len, all.size());
        const std::string wire = all.substr(pos, len);
        pos += len;

        SCOPED_TRACE(name);
        const ProtobufCMessageDescriptor *d = QnTestFindDescriptor(name.c_str());
        ASSERT_NE(d, nullptr);
        ProtobufCMessage *decoded =
            protobuf_c_message_unpack(d, nullptr, wire.size(), reinterpret_cast<const uint8_t *>(wire.data()));
        ASSERT_NE(decoded, nullptr);
        msg->Pos = 0;
        ProtobufCMessage *mine = QnTestFill(msg.get(), d);
        ASSERT_NE(mine, nullptr);
        EXPECT_EQ(QnTestDiff(mine, decoded), "");
        EXPECT_EQ(QnTestPack(mine), wire);
        protobuf_c_message_free_unpacked(decoded, nullptr);
        count++;
    }
    size_t messages = 0;
    for (size_t i = 0; i < QnTestAllDescriptorCount; i++)
        messages += std::strchr(QnTestAllDescriptors[i]->name, '.') == nullptr;
    EXPECT_EQ(count, messages) << "Python wrote a different set of messages";
}

std::string ProtocDecode(const std::string &wire)
{
    std::string out;
    int status = QnTestRun(
        {QN_PROTOC, "--decode=PayloadType", std::string("--proto_path=") + QN_MSG_PROTO_DIR, "quiltnetMsg.proto"}, wire,
        &out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "protoc --decode failed: " << status;
    return out;
}

TEST(GoldenFrames, FramesPackedHereDecodeWithProtoc)
{
    auto msg = std::make_unique<QN_MSG>();
    EXPECT_EQ(ProtocDecode(Pack(QnSampleConfigure(msg.get()))),
              R"(netId: 0
transactionId: 42
msgBase {
  configure {
    tasks {
      category: 2
      method: 1
      lan {
        id: 3
        ifname: "eth1"
        netlist {
          cidr {
            ip: 167837696
            mask: 16
          }
        }
        netlist {
          ipRange {
            begin: 3232235876
            len: 10
          }
        }
        virtual: true
      }
    }
    tasks {
      category: 13
      method: 1
      policy {
        forwardParams {
          id: 1001
          preId: 1000
          dualFlag: true
          zone: 3
        }
        match {
          dstCustomerId: 77
        }
        action {
          drop: false
          conns {
            label: 5
            vni: 1
          }
        }
        ratelimitid: 9
      }
    }
    tasks {
      category: 6
      method: 1
      tunnelRtt {
        netId: 1
        vni: 2
        label: 300
        path: 11
        path: 12
        path: 13
        localIpv6: " \001\r\270\000\000\000\000\000\000\000\000\000\000\000\001"
        netAddrType: 2
        cryptoConf {
          cryptoSuite: 2
          cipherKey: "00112233445566778899aabbccddeeff"
          keyEncryptInfo {
            encryptMethod: 1
            digestMethod: 1
            encryptKId: 1192967
          }
        }
      }
    }
    tasks {
      category: 42
      method: 2
      natSwitch {
        sipEnable: true
      }
    }
  }
}
businessKey: "bk-0001"
)");

    msg = std::make_unique<QN_MSG>();
    EXPECT_EQ(ProtocDecode(Pack(QnSampleStatsFragment(msg.get()))),
              R"(netId: 0
transactionId: 1000
msgBase {
  statsReportV2 {
    vpnId: 0
    timestamp: 1700000000000
    totalActiveFlows: 12345
  }
}
fragInfo {
  fragSeq: 3
  endFlag: true
}
)");

    msg = std::make_unique<QN_MSG>();
    EXPECT_EQ(ProtocDecode(Pack(QnSampleCommKeyReply(msg.get()))),
              R"(netId: 0
transactionId: 151
msgBase {
  commKeyReply {
    kmKeyNotify {
      operationType: 1
      keyType: 1
      groupKey {
        groupId: 16897
      }
      result: 0
    }
  }
}
)");
}

} // namespace
