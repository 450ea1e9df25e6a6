<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>ipc::OrchIpc</name>
    <message>
        <source>Begin to get authentication URL</source>
        <translation>开始获取认证URL</translation>
    </message>
    <message>
        <source>Check asyn auth result</source>
        <translation>检查异步认证结果</translation>
    </message>
    <message>
        <source>SMS post params: </source>
        <translation>SMS参数: </translation>
    </message>
    <message>
        <source>Connect param </source>
        <translation>连接参数 </translation>
    </message>
</context>
<context>
    <name>OrchErrRes</name>
    <message>
        <source>Succeeded in obtaining orch error resource url</source>
        <translation>获取orch错误资源下载URL成功</translation>
    </message>
    <message>
        <source>Failed to get resource file of orch: </source>
        <translation>获取orch错误资源文件失败: </translation>
    </message>
    <message>
        <source>Failed to download orch resource: </source>
        <translation>下载orch资源失败: </translation>
    </message>
    <message>
        <source> statuscode </source>
        <translation> 状态码 </translation>
    </message>
    <message>
        <source> orch return text </source>
        <translation> orch返回内容 </translation>
    </message>
</context>
</TS>
