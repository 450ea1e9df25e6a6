// The orchestrator REST client against the stand-in over verified TLS: the success rule, the
// request lines of every operation, TLS refusals, and no secret in ui.log.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QNetworkReply>

#include "QN-LinuxUI/configutil.h"
#include "QN-LinuxUI/diagnosisthread.h"
#include "QN-LinuxUI/dlgupgrade.h"
#include "QN-LinuxUI/log.h"
#include "QN-LinuxUI/orchipc.h"
#include "tests/gui/gui_test_env.h"

namespace {

// Sends real requests through the ipc::OrchIpc singleton to a local TLS server and checks both
// what arrives there and which callback runs. A test hands send() a lambda that starts one
// operation; recorder() supplies the two callbacks, which fill an Outcome, and send() returns it
// once one of them has run. The server keeps the requests it received, and bodyOf() and header()
// take them apart. The singleton and the settings outlive a test, so SetUp points the URLs, serial
// and token at known values each time.
struct Outcome {
    bool done = false;
    bool success = false;
    QByteArray body;
    // Only the error callback sets status and error; after a success they still hold -1 and
    // NoError.
    int status = -1;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
};

// Callbacks that record which one ran; the reply is read while it is valid.
std::pair<ipc::OrchIpcCbFunc, ipc::OrchIpcErrCbFunc> recorder(Outcome *o)
{
    // Both lambdas write through the raw pointer, so the Outcome must live until one of them has
    // run. A second call of either is reported as a failure.
    return {[o](const QByteArray &body) {
                EXPECT_FALSE(o->done) << "a second callback";
                o->done = true;
                o->success = true;
                o->body = body;
            },
            [o](const QByteArray &body, QNetworkReply *reply) {
                EXPECT_FALSE(o->done) << "a second callback";
                o->done = true;
                o->body = body;
                // A request that fails before any HTTP answer, such as a refused handshake, has no
                // status attribute, and toInt() then gives 0.
                o->status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                o->error = reply->error();
            }};
}

QJsonObject reply(int status, const QJsonValue &body)
{
    QJsonObject r;
    r.insert("status", status);
    r.insert("body", body);
    return r;
}

QJsonObject bodyOf(const QJsonObject &request)
{
    // A body that is not a JSON object parses to an empty one, so a check that a key is absent
    // means something only beside a check that finds another key.
    return QJsonDocument::fromJson(request.value("body").toString().toUtf8()).object();
}

QString header(const QJsonObject &request, const QString &name)
{
    // HTTP header names ignore case, so the lookup does too. The marker text tells a header that
    // was not sent from one sent with an empty value.
    const QJsonObject h = request.value("headers").toObject();
    for (auto it = h.begin(); it != h.end(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            return it.value().toString();
    }
    return QString("<absent>");
}

class OrchIpcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // server.
        ASSERT_TRUE(orch.ok());
        orch.trustCa();
        ConfigUtil::writeValue(ConfigUtil::SERIAL, QString(32, 'A'));
        ConfigUtil::writeValue(ConfigUtil::TOKEN, "tok-stored");
        ipc::OrchIpc::instance()->setMainAuthUrl(orch.base() + "/api/mobile/v2/auth");
        // The two lookup addresses differ only by /backup, which is how a test can tell which one
        // an operation used.
        ipc::OrchIpc::setLookupUrls(orch.base() + "/api/mobile/v1/orchinfo",
                                    orch.base() + "/backup/api/mobile/v1/orchinfo");
    }
    // Sends one request and waits for its callback.
    Outcome send(const std::function<void(ipc::OrchIpc *, ipc::OrchIpcCbFunc, ipc::OrchIpcErrCbFunc)> &fn)
    {
        Outcome o;
        auto cbs = recorder(&o);
        fn(ipc::OrchIpc::instance(), cbs.first, cbs.second);
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. On a timeout the test is marked failed and the Outcome comes back with
        // done still false.
        EXPECT_TRUE(guitest::waitFor([&o]() { return o.done; }, 45000));
        return o;
    }
    guitest::OrchStandin orch;
};

} // namespace

TEST_F(OrchIpcTest, SuccessRule)
{
    // Success needs HTTP status 200, no non-zero numeric code and no filled errorInfo. A code
    // given as the string "7" does not count as an error, an empty errorInfo object is accepted,
    // and so is a body that is empty or not JSON. Status 500 fails even with code 0.
    const struct {
        int status;
        QJsonValue body;
        bool success;
    } cases[] = {
        {200, QJsonDocument::fromJson(R"({"code":0})").object(), true},
        {200, QJsonDocument::fromJson(R"({"code":7})").object(), false},
        {200, QJsonDocument::fromJson(R"({"code":"7"})").object(), true},
        {200, QJsonDocument::fromJson(R"({"code":0,"errorInfo":{}})").object(), true},
        {200, QJsonDocument::fromJson(R"({"code":0,"errorInfo":{"x":1}})").object(), false},
        {500, QJsonDocument::fromJson(R"({"code":0})").object(), false},
        {200, QJsonValue(""), true},
        {200, QJsonValue("not json"), true},
    };
    // The list is served one reply per request in this order, so the sends below must walk the
    // cases in the same order, one each.
    QJsonArray replies;
    for (const auto &c : cases)
        replies.append(reply(c.status, c.body));
    QJsonObject script;
    script.insert("POST /api/mobile/v2/upgradeNotice", replies);
    orch.script(script);
    for (const auto &c : cases) {
        const Outcome o = send([](ipc::OrchIpc *ipc, ipc::OrchIpcCbFunc cb, ipc::OrchIpcErrCbFunc err) {
            ipc->queryOrchUpgrade("1024", cb, err);
        });
        EXPECT_EQ(o.success, c.success) << c.status << " "
                                        << QJsonDocument(QJsonObject{{"b", c.body}}).toJson().constData();
        if (c.status == 500) {
            EXPECT_EQ(o.status, 500);
            // The error callback gets the server's body as it was written, here with a space after
            // the colon, which Qt's compact JSON would not have.
            EXPECT_EQ(o.body, "{\"code\": 0}");
        }
    }
}

TEST_F(OrchIpcTest, RequestLines)
{
    using Fn = std::function<void(ipc::OrchIpc *, ipc::OrchIpcCbFunc, ipc::OrchIpcErrCbFunc)>;
    ipc::LoginParams login;
    // The leading zero shows how each operation treats the id: form bodies and headers keep
    // "01024", JSON bodies carry the number 1024.
    login.customerId = "01024";
    login.username = "alice";
    login.password = "pw-plain";
    login.privacyVersion = "2.0";
    login.requestIdForPoll = "rq";
    // The copy keeps the plain password on purpose of the check below: once a token is set, no
    // password field may be sent.
    ipc::LoginParams withToken = login;
    withToken.token = "tok-reuse";
    withToken.encryptedUsername = "enc-user";
    withToken.rsaType = OAEP_SHA;
    ipc::ResetPasswordParams reset;
    reset.customerId = "7";
    reset.oldPassword = "o";
    reset.newPassword = "n";
    // An encrypted new password is given without an encrypted old one; the request then carries
    // only the plain pair.
    reset.newEncPassword = "only-new";
    // The position in this list is the index used in every check below, so a call inserted in the
    // middle shifts all that follow.
    const QList<Fn> calls = {
        [](ipc::OrchIpc *i, auto cb, auto err) { i->verifyCustomerId("01024", cb, err); },
        [](ipc::OrchIpc *i, auto cb, auto err) { i->verifyCustomerIdUsingBackUrl("5", cb, err); },
        [](ipc::OrchIpc *i, auto cb, auto err) { i->getPrivacyVerFromMain(cb, err); },
        [](ipc::OrchIpc *i, auto cb, auto err) { i->authConfig("01024", cb, err); },
        [](ipc::OrchIpc *i, auto cb, auto err) { i->obtainPubKey("01024", cb, err); },
        [login](ipc::OrchIpc *i, auto cb, auto err) { i->sendLoginRequest(login, cb, err); },
        [withToken](ipc::OrchIpc *i, auto cb, auto err) { i->sendLoginRequest(withToken, cb, err); },
        [](ipc::OrchIpc *i, auto cb, auto err) {
            i->connect2Orch({"1024", ipc::DisConnNormalReason}, cb, err);
        },
        [](ipc::OrchIpc *i, auto cb, auto err) {
            i->signoutNotifyOrch({"tok-old", "1024", ipc::DisConnOrchNotifyReason}, cb, err);
        },
        [](ipc::OrchIpc *i, auto cb, auto err) { i->upgradeCheck("1024", cb, err); },
        [](ipc::OrchIpc *i, auto cb, auto err) { i->getCustomerLogo("x1", cb, err); },
        [reset](ipc::OrchIpc *i, auto cb, auto err) { i->resetPassword(reset, cb, err); },
    };
    // send() returns only after the callback, so the requests reach the server one at a time and
    // in list order. The outcomes are not looked at, only the requests.
    for (const Fn &fn : calls)
        send(fn);
    const QList<QJsonObject> r = orch.requests();
    ASSERT_EQ(r.size(), calls.size());
    auto line = [&](int i) { return r[i].value("method").toString() + " " + r[i].value("path").toString(); };

    EXPECT_EQ(line(0), "POST /api/mobile/v1/orchinfo");
    EXPECT_EQ(r[0].value("body").toString(), "customerId=01024&sn=" + QString(32, 'A') + "&model=linux");
    EXPECT_EQ(header(r[0], "customerId"), "01024");
    EXPECT_EQ(header(r[0], "Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(line(1), "POST /backup/api/mobile/v1/orchinfo");
    EXPECT_EQ(line(2), "GET /static/version/privacyversion.json");
    // This call takes no customer id, so none is sent, but the serial from the settings still is.
    EXPECT_EQ(header(r[2], "customerId"), "<absent>");
    EXPECT_EQ(header(r[2], "sn"), QString(32, 'A'));

    EXPECT_EQ(line(3), "POST /api/mobile/auth/config");
    // QJsonObject writes its keys in sorted order, so a compact body can be compared as a whole
    // string.
    EXPECT_EQ(r[3].value("body").toString(), R"({"customerId":1024,"supportMailboxFind":true})");
    EXPECT_EQ(line(4), "GET /s/mobile/pubkey/obtain");

    EXPECT_EQ(line(5), "POST /api/mobile/v2/auth");
    const QJsonObject b5 = bodyOf(r[5]);
    EXPECT_EQ(b5.value("accountName").toString(), "alice");
    EXPECT_EQ(b5.value("password").toString(), "pw-plain");
    // A plain password goes without rsaType, and the requestIdForPoll set above is not passed on
    // in this request.
    EXPECT_FALSE(b5.contains("rsaType"));
    EXPECT_FALSE(b5.contains("requestIdForPoll"));
    EXPECT_EQ(b5.value("customerId").toInt(), 1024);
    EXPECT_EQ(b5.value("mobileVersion").toString(), "6.1.20");
    EXPECT_EQ(b5.value("traceExtraInfo").toObject().value("clientType").toString(), "VT-Anchor");
    // The token in the settings is not used for a sign-in with a password; only a token in the
    // parameters puts this header there, as the next request shows.
    EXPECT_EQ(header(r[5], "X-QN-AUTH-HEADER"), "<absent>");
    EXPECT_EQ(header(r[5], "type"), "linux");
    const QJsonObject b6 = bodyOf(r[6]);
    EXPECT_EQ(header(r[6], "X-QN-AUTH-HEADER"), "tok-reuse");
    EXPECT_FALSE(b6.contains("password"));
    EXPECT_FALSE(b6.contains("encryptPassword"));
    EXPECT_EQ(b6.value("encryptAccountName").toString(), "enc-user");
    // OAEP_SHA travels as the number 1.
    EXPECT_EQ(b6.value("rsaType").toInt(), 1);

    EXPECT_EQ(line(7), "POST /api/mobile/v2/connect");
    // The connect call is given no token and takes the stored one, while sign-out below uses the
    // "tok-old" handed to it instead.
    EXPECT_EQ(header(r[7], "X-QN-AUTH-HEADER"), "tok-stored");
    // The reason is sent as a number: DisConnNormalReason as 1 here, DisConnOrchNotifyReason as 2
    // in the sign-out body.
    EXPECT_EQ(bodyOf(r[7]).value("mobileActionLogType").toInt(), 1);
    EXPECT_EQ(bodyOf(r[7]).value("supportFeature").toObject().size(), 4);
    EXPECT_EQ(line(8), "POST /api/mobile/v2/signout");
    EXPECT_EQ(header(r[8], "X-QN-AUTH-HEADER"), "tok-old");
    EXPECT_EQ(r[8].value("body").toString(), R"({"mobileActionLogType":2})");
    EXPECT_EQ(line(9), "POST /s/mobile/v1/upgrade");
    // Only the start and the end of this body are compared; the value of subModel lies between
    // them and is left open.
    EXPECT_TRUE(r[9].value("body").toString().startsWith("customerId=1024&model=linux&version=6.1.20&subModel="));
    EXPECT_TRUE(r[9].value("body").toString().endsWith("&type=Custom"));
    EXPECT_EQ(line(10), "POST /api/mobile/v2/getCustomerLogoUrl");
    // "x1" is not a number, so the id becomes 0 and the request is still sent.
    EXPECT_EQ(r[10].value("body").toString(),
              R"({"customerId":0,"resource":[{"clientName":"orvex-round.png","dpi":96,"heightPixel":50,)"
              R"("keyName":"pictureLogo"},{"clientName":"logo.png","dpi":96,"heightPixel":40,"keyName":"textLogo"}]})");
    EXPECT_EQ(line(11), "POST /api/mobile/v2/resetpassword");
    EXPECT_EQ(r[11].value("body").toString(), R"({"newPassword":"n","oldPassword":"o"})");
    EXPECT_EQ(header(r[11], "X-QN-AUTH-HEADER"), "tok-stored");
}

TEST_F(OrchIpcTest, HostBeginningWithApiStaysWhole)
{
    ipc::OrchIpc *i = ipc::OrchIpc::instance();
    // The host itself starts with "api", so a search for "/api" would already match inside
    // "//api.example.com" and cut the host away. The cut has to fall at the path.
    i->setMainAuthUrl("https://api.example.com/api/mobile/v2/auth");
    EXPECT_EQ(i->urlCutFirstApi("/s/mobile/pubkey/obtain"), "https://api.example.com/s/mobile/pubkey/obtain");
    EXPECT_EQ(i->urlCutLastApi("/api/mobile/auth/config"), "https://api.example.com/api/mobile/auth/config");
    // Here the path has no /api part, so nothing is cut and the new path is added after /auth.
    i->setMainAuthUrl("https://api.example.com/auth");
    EXPECT_EQ(i->urlCutFirstApi("/api/mobile/v2/forgotpassword"),
              "https://api.example.com/auth/api/mobile/v2/forgotpassword");
    // The other two helpers that cut addresses must return one without an /api path unchanged.
    EXPECT_EQ(DlgUpgrade::upgradeCheckUrl("https://api.example.com/auth"), "https://api.example.com/auth");
    EXPECT_EQ(DiagnosisThread::upgradeNoticeAddress("https://api.example.com/auth"), "https://api.example.com/auth");
}

TEST_F(OrchIpcTest, TlsPeerAndNameAreVerified)
{
    // The certificate names localhost only: the address form fails the name check.
    ipc::OrchIpc::instance()->setMainAuthUrl(QString("https://127.0.0.1:%1/api/mobile/v2/auth").arg(orch.port()));
    Outcome o = send([](ipc::OrchIpc *i, auto cb, auto err) { i->authConfig("1", cb, err); });
    EXPECT_FALSE(o.success);
    // The handshake fails before any HTTP is spoken, so the error callback runs with a network
    // error and no reply from the server.
    EXPECT_EQ(o.error, QNetworkReply::SslHandshakeFailedError);

    // This server's name matches its address but trustCa() is not called for it, so the refusal
    // can only come from the unknown issuer.
    guitest::OrchStandin other("localhost", "other-");
    ASSERT_TRUE(other.ok());
    ipc::OrchIpc::instance()->setMainAuthUrl(other.base() + "/api/mobile/v2/auth");
    o = send([](ipc::OrchIpc *i, auto cb, auto err) { i->authConfig("1", cb, err); });
    EXPECT_FALSE(o.success);
    EXPECT_EQ(o.error, QNetworkReply::SslHandshakeFailedError);
    // Neither server saw a request, which shows that the customer id and headers were not sent
    // before the peer was checked.
    EXPECT_TRUE(orch.requests().isEmpty());
    EXPECT_TRUE(other.requests().isEmpty());
}

TEST_F(OrchIpcTest, BaseUrlFromSettings)
{
    // A filled DEBUGAUTHURL wins over the address passed to setMainAuthUrl, so the argument on the
    // next line has no effect.
    ConfigUtil::writeValue(ConfigUtil::DEBUGAUTHURL, orch.base() + "/debug/api/mobile/v2/auth");
    ipc::OrchIpc::instance()->setMainAuthUrl("https://elsewhere.invalid/api/mobile/v2/auth");
    EXPECT_EQ(ipc::OrchIpc::instance()->mainAuthUrl(), orch.base() + "/debug/api/mobile/v2/auth");
    // Emptying the setting does not touch the base already taken from it; the base changes only
    // through setMainAuthUrl.
    ConfigUtil::writeValue(ConfigUtil::DEBUGAUTHURL, "");
    ConfigUtil::writeValue(ConfigUtil::AUTHURL, "https://stored.invalid/api/mobile/v2/auth");
    EXPECT_EQ(ipc::OrchIpc::instance()->mainAuthUrl(), orch.base() + "/debug/api/mobile/v2/auth")
        << "AUTHURL is read only while the base is empty";
    // DEBUGAUTHURL is empty by now, so this really leaves the base empty, and the next read falls
    // back to AUTHURL.
    ipc::OrchIpc::instance()->setMainAuthUrl("");
    EXPECT_EQ(ipc::OrchIpc::instance()->mainAuthUrl(), "https://stored.invalid/api/mobile/v2/auth");
}

TEST_F(OrchIpcTest, NoSecretInUiLog)
{
    QFile::remove(Log::logPath());
    // Installed after the old file is gone, so the log read below holds only what this test
    // caused.
    qInstallMessageHandler(Log::messageOut);
    ipc::LoginParams login;
    login.customerId = "1024";
    login.username = "alice";
    login.encryptedPassword = "ENCRYPTED-PW";
    login.otpMiddleToken = "MIDDLE-TOKEN";
    send([login](ipc::OrchIpc *i, auto cb, auto err) { i->sendLoginRequest(login, cb, err); });
    ipc::VerifySmsParams sms;
    sms.customerId = "1024";
    sms.encryptedUsername = "ENC-USER";
    sms.midToken = "FORGET-TOKEN";
    send([sms](ipc::OrchIpc *i, auto cb, auto err) { i->sendForgetPassowordSms(sms, cb, err); });
    // This request carries the stored token in its header, which is the way "tok-stored" could get
    // into the log.
    send([](ipc::OrchIpc *i, auto cb, auto err) { i->connect2Orch({"1024", ipc::DisConnNormalReason}, cb, err); });
    // Messages stop going to the file before it is read, and the handler does not stay on for
    // later tests.
    qInstallMessageHandler(nullptr);
    const QString log = guitest::readFile(Log::logPath());
    // The user name and the SMS line below prove that the requests were logged at all; with an
    // empty log the secret checks would pass for nothing.
    EXPECT_TRUE(log.contains("alice"));
    for (const char *secret : {"ENCRYPTED-PW", "MIDDLE-TOKEN", "FORGET-TOKEN", "tok-stored"})
        EXPECT_FALSE(log.contains(secret)) << secret;
    EXPECT_TRUE(log.contains("SMS post params: "));
}
