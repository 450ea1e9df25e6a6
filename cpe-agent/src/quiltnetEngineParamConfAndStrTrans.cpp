#include "cpe-agent/src/quiltnetEngineParamConfAndStrTrans.h"

#include <errno.h>
#include <string.h>

#include <json-c/json.h>

#include <type_traits>

#include "cpe-agent/src/base/agent_mem.h"
#include "librtc/agent_log.h"
#include "librtc/rtc_persistent.h"
#include "tessel/common/json_safe_get.h"
#include "tessel/common/qn_safe_str.h"

namespace {

// The two converters are what the persistent store's engine slots take.
static_assert(
    std::is_same<decltype(&QN_AgentEngineConfToJsonStr), decltype(QN_DATA_CONTENT_TRANS_OP::EngineConfToStr)>::value,
    "record to text");
static_assert(
    std::is_same<decltype(&QN_AgentEngineJsonStrToConf), decltype(QN_DATA_CONTENT_TRANS_OP::EngineStrToConf)>::value,
    "text to record");

QN_ERR_T _QN_ConfToJsonEngineConf(json_object *Obj, const QN_ENGINE_PARAM_CONF *Conf)
{
    json_object *v = json_object_new_int(Conf->Type);
    if (v == nullptr || json_object_object_add(Obj, "type", v) != 0) {
        json_object_put(v);
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Can't new engine param type\n");
        return -ENOMEM;
    }
    char name[QN_ENGINE_PARAM_NAME_LEN];
    QN_SafeStrCopy(name, sizeof(name), Conf->ParamName);
    v = json_object_new_string(name);
    if (v == nullptr || json_object_object_add(Obj, "name", v) != 0) {
        json_object_put(v);
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Can't new engine param name\n");
        return -ENOMEM;
    }
    v = json_object_new_int(Conf->Num);
    if (v == nullptr || json_object_object_add(Obj, "num", v) != 0) {
        json_object_put(v);
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Can't new engine conf param num\n");
        return -ENOMEM;
    }
    json_object *arr = json_object_new_array();
    if (arr == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Can't new engine conf param num\n");
        return -ENOMEM;
    }
    const uint8_t num = Conf->Num > 8 ? 8 : Conf->Num;
    for (uint8_t i = 0; i < num; i++) {
        char text[32];
        if (QN_SNPrintf(text, sizeof(text), "%u", Conf->Value[i]) >= sizeof(text)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Print %u to string failed\n", Conf->Value[i]);
            json_object_put(arr);
            return -ENOMEM;
        }
        json_object *s = json_object_new_string(text);
        if (s == nullptr || json_object_array_add(arr, s) != 0) {
            json_object_put(s);
            json_object_put(arr);
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for multi engine param one value failed\n");
            return -ENOMEM;
        }
    }
    if (json_object_object_add(Obj, "value", arr) != 0) {
        json_object_put(arr);
        return -ENOMEM;
    }
    return 0;
}

QN_ERR_T QN_JsonToConfEngineConf(json_object *Obj, QN_ENGINE_PARAM_CONF *Conf)
{
    if (QN_JsonSafeGetU8(Obj, "type", &Conf->Type) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Not found vaild type form Json object: %s\n", strerror(ENOMEM));
        return -ENOMEM;
    }
    char name[QN_ENGINE_PARAM_NAME_LEN] = {0};
    if (QN_JsonSafeGetStr(Obj, "name", name, sizeof(name)) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Not found vaild name form Json object: %s\n", strerror(ENOMEM));
        return -ENOMEM;
    }
    memcpy(Conf->ParamName, name, sizeof(name));
    uint8_t num = 0;
    if (QN_JsonSafeGetU8(Obj, "num", &num) != 0 || num > 8) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Not found vaild num form Json object: %s\n", strerror(ENOMEM));
        return -ENOMEM;
    }
    Conf->Num = num;
    json_object *arr = nullptr;
    if (!json_object_object_get_ex(Obj, "value", &arr) || arr == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Lack of value field\n");
        return -EINVAL;
    }
    // Anything but an array is a fault of "value" like the others.
    if (!json_object_is_type(arr, json_type_array) || json_object_array_length(arr) != num) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Unmatched array num\n");
        return -EINVAL;
    }
    for (uint8_t i = 0; i < num; i++) {
        json_object *e = json_object_array_get_idx(arr, i);
        if (e == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s array[%d] is empty\n", Conf->ParamName, i);
            return -EINVAL;
        }
        const char *text = json_object_get_string(e);
        if (text == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get value string failed\n");
            return -EINVAL;
        }
        // The whole text is one unsigned decimal number: no sign, no fraction, no trailer.
        uint32_t value = 0;
        const char *end = QN_SafeStrGetU32(text, 10, &value);
        if (end == nullptr || *end != '\0' || text[0] < '0' || text[0] > '9') {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get value from string %s failed\n", text);
            return -EINVAL;
        }
        Conf->Value[i] = value;
    }
    return 0;
}

} // namespace

char *QN_AgentEngineConfToJsonStr(const QN_ENGINE_PARAM_CONF *EngineConf)
{
    if (EngineConf == nullptr)
        return nullptr;
    json_object *obj = json_object_new_object();
    if (obj == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Can't new engine conf json object\n");
        return nullptr;
    }
    QN_ERR_T rc = _QN_ConfToJsonEngineConf(obj, EngineConf);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Agent engine conf to json failed(%d:%s)\n", -rc, strerror(-rc));
        json_object_put(obj);
        return nullptr;
    }
    const char *text = QN_JsonSafeGetStrExt(obj, JSON_C_TO_STRING_SPACED);
    if (text == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Trans json object to json string failed\n");
        json_object_put(obj);
        return nullptr;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "engine conf json str: %s\n", text);
    const size_t len = strlen(text);
    auto *out = static_cast<char *>(QN_AgentMemZeroAlloc(len + 1));
    if (out == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to alloc memory for jsonStr\n");
        json_object_put(obj);
        return nullptr;
    }
    memcpy(out, text, len);
    json_object_put(obj);
    return out;
}

int QN_AgentEngineJsonStrToConf(QN_ENGINE_PARAM_CONF *EngineConf, const char *EngineConfJsonStr)
{
    if (EngineConf == nullptr || EngineConfJsonStr == nullptr)
        return -EINVAL;
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "agent engine conf json = %s \n", EngineConfJsonStr);
    json_object *obj = json_tokener_parse(EngineConfJsonStr);
    if (obj == nullptr || !json_object_is_type(obj, json_type_object)) {
        json_object_put(obj);
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid engine conf string, not json\n");
        return -EINVAL;
    }
    QN_ERR_T rc = QN_JsonToConfEngineConf(obj, EngineConf);
    if (rc != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Json to data struct failed(%d:%s)\n", -rc, strerror(-rc));
    json_object_put(obj);
    return rc;
}

void QN_AgentEngineJsonStrFree(void *Ptr)
{
    if (Ptr != nullptr)
        QN_AgentMemFree(Ptr);
}
