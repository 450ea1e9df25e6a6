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
<context>
    <name>DlgLogin</name>
    <message>
        <source>Authorization successded</source>
        <translation>认证成功</translation>
    </message>
    <message>
        <source>Version </source>
        <translation>版本 </translation>
    </message>
    <message>
        <source>Enter the customer ID</source>
        <translation>请输入客户 ID</translation>
    </message>
    <message>
        <source>Continue</source>
        <translation>继续</translation>
    </message>
    <message>
        <source>Continue...</source>
        <translation>继续...</translation>
    </message>
    <message>
        <source>Login</source>
        <translation>登录</translation>
    </message>
    <message>
        <source>Enter the username</source>
        <translation>请输入用户名</translation>
    </message>
    <message>
        <source>Enter the password</source>
        <translation>请输入密码</translation>
    </message>
    <message>
        <source>Forget Password?</source>
        <translation>忘记密码？</translation>
    </message>
    <message>
        <source>Remember me</source>
        <translation>记住密码</translation>
    </message>
    <message>
        <source>Auto Login</source>
        <translation>自动登录</translation>
    </message>
    <message>
        <source>Back</source>
        <translation>返回</translation>
    </message>
    <message>
        <source>6050 Invalid token for client login authentication, please log in again</source>
        <translation>6050 错误的身份验证信息，请重新登录</translation>
    </message>
    <message>
        <source>6027 Authentication information has expired. Please log in again.</source>
        <translation>6027 身份验证信息失效，请重新登录。</translation>
    </message>
    <message>
        <source>Your network may be slow. Still connecting, please wait</source>
        <translation>您的网络可能较慢，正在连接，请等待</translation>
    </message>
    <message>
        <source>6037 Please enter your Customer ID, Username and Password.</source>
        <translation>6037 请输入客户ID，用户名和密码</translation>
    </message>
    <message>
        <source>Original URL is </source>
        <translation>原始URL是 </translation>
    </message>
    <message>
        <source>Converted url is </source>
        <translation>转换后的URL是 </translation>
    </message>
    <message>
        <source>Failed to get authentication URL: </source>
        <translation>失败获取认证URL: </translation>
    </message>
    <message>
        <source> statuscode </source>
        <translation> 状态码 </translation>
    </message>
    <message>
        <source> orch return text </source>
        <translation> orch返回内容 </translation>
    </message>
    <message>
        <source>Try to get authentication URL again</source>
        <translation>尝试再次获取认证URL</translation>
    </message>
    <message>
        <source>6002 The connection to Orchestrator server has timed out, please check your network connections.</source>
        <translation>6002 连接Orchestrator服务器网络超时，请检查本地网络是否正常。</translation>
    </message>
    <message>
        <source>Copied to clipboard</source>
        <translation>已复制到剪贴板</translation>
    </message>
    <message>
        <source>6037 Please fill in customer ID, username and password.</source>
        <translation>请输入客户ID，用户名和密码。</translation>
    </message>
    <message>
        <source>6016 The username cannot exceed the 64 characters in length. Please try again.</source>
        <translation>6016 用户名长度超过最大64个字符限制，请重新输入。</translation>
    </message>
    <message>
        <source>6017 The password cannot exceed the 64 characters in length. Please try again.</source>
        <translation>6017 密码长度超过最大64个字符限制，请重新输入</translation>
    </message>
    <message>
        <source>Verification successful</source>
        <translation>校验成功</translation>
    </message>
    <message>
        <source>Get token successfully</source>
        <translation>成功获取认证凭据</translation>
    </message>
    <message>
        <source>Authorization succeeded</source>
        <translation>认证成功</translation>
    </message>
    <message>
        <source>6039 Asynchronous authentication timed out, please try again</source>
        <translation>6039 异步认证超时，请重试</translation>
    </message>
    <message>
        <source>6014 The Orchestrator server returned an invalid or unrecognized response. If there is any proxy server, please close it and try again.</source>
        <translation>6014 无法识别从Orchestrator服务器返回的响应消息，如有代理，请关闭后重试。</translation>
    </message>
    <message>
        <source>Error code: </source>
        <translation>错误代码:</translation>
    </message>
    <message>
        <source>Error Info: </source>
        <translation>错误信息: </translation>
    </message>
    <message>
        <source>6003 Domain name of Orchestrator server resolution fails. Please check your network connections.</source>
        <translation>6003 Orchestrator服务器域名解析失败，请检查本地网络是否正常。</translation>
    </message>
    <message>
        <source>6009 System error(%1). Please contact your network administrator</source>
        <translation>6009 系统错误(%1)，请联系网络管理员</translation>
    </message>
    <message>
        <source>6023 SMS verification code sent too frequently, please try again 24 hours.</source>
        <translation>6023 短信发送已超限，请24小时后再试。</translation>
    </message>
    <message>
        <source>6024 Phone number blocked. Contact network administrator to update account info.</source>
        <translation>6024 该手机号已列入运营商黑名单，请联系网络管理员更换手机号。</translation>
    </message>
    <message>
        <source>6025 Invalid phone number, please contact your network administrator to change the phone number on your account.</source>
        <translation>6025 手机号格式不正确，请联系网络管理员更新。</translation>
    </message>
    <message>
        <source>6026 Failed to send SMS authentication code, please try again.(%1).</source>
        <translation>6026 短信验证码发送失败，请重试(%1)。</translation>
    </message>
    <message>
        <source>6038 Failed to connect Orchestrator server (Error Code 502). If you did not use proxy server, Orchestrator server may be upgrading and please try again later.</source>
        <translation>6038 连接Orchestrator服务器失败（错误代码502），若您没有使用代理，则可能服务器正在升级维护，请稍后再试。</translation>
    </message>
    <message>
        <source>6045 Query timeout: Unable to retrieve the result of the SMS sending. Please try again later or contact the administrator.</source>
        <translation>6045 查询短信发送状态超时，如未收到请重试。</translation>
    </message>
    <message>
        <source>6047 Password reset successful. Please login again with your new password.</source>
        <translation>6047 密码已被重置，请使用新密码重新登录</translation>
    </message>
    <message>
        <source>Verification failed</source>
        <translation>校验失败</translation>
    </message>
    <message>
        <source>Force upgrade</source>
        <translation>强制升级</translation>
    </message>
    <message>
        <source>Your client is outdated, please update it to the latest version.</source>
        <translation>版本过低，请升级到最新版本</translation>
    </message>
    <message>
        <source>6046 The system is under maintenance, please try again later.</source>
        <translation>6046 系统正在维护中，请稍后重试</translation>
    </message>
    <message>
        <source>Agree to privacy policy</source>
        <translation>同意隐私政策</translation>
    </message>
    <message>
        <source>Get privacy version again</source>
        <translation>再次获取隐私权版本</translation>
    </message>
    <message>
        <source>Binding Authenticator</source>
        <translation>绑定身份验证器</translation>
    </message>
    <message>
        <source>Please download the authenticator (e.g. QuiltNet Authenticator,Microsoft Authenticator, etc.) on your phone, bind the authenticator by scanning the QR code or copying the key.</source>
        <translation>请在您的手机上下载身份验证器(如：绗缝身份验证器，Microsoft Authenticator验证器等)，通过扫描二维码或复制密钥的方式绑定验证器</translation>
    </message>
    <message>
        <source>View Instructions</source>
        <translation>查看使用说明</translation>
    </message>
    <message>
        <source>Copy Username</source>
        <translation>复制用户名</translation>
    </message>
    <message>
        <source>Copy the Key</source>
        <translation>复制密钥</translation>
    </message>
    <message>
        <source>Next</source>
        <translation>下一步</translation>
    </message>
    <message>
        <source>Scan QR Code</source>
        <translation>扫描二维码</translation>
    </message>
    <message>
        <source>Asynchronous authenticatin failed</source>
        <translation>异步认证失败</translation>
    </message>
</context>
<context>
    <name>DialogPrivacy</name>
    <message>
        <source>User Agreement and Privacy Policy</source>
        <translation>用户协议和隐私政策</translation>
    </message>
    <message>
        <source>Accept</source>
        <translation>接受</translation>
    </message>
    <message>
        <source>Decline</source>
        <translation>拒绝</translation>
    </message>
    <message>
        <source>We respect your privacy. Please read the following to learn more about out User Agreement and Privacy Policy.This Policy explains which personal data we collect and process through interactions with you or your use of our services.&lt;br&gt;&lt;br&gt;The Permissions we will use: Access Device Information, View Network Connections, Full Network Access.&lt;br&gt;Please check our &lt;a style="color:%1" href="%2"&gt;User Agreement&lt;/a&gt; and &lt;a style="color:%3" href="%4"&gt;Privacy Policy&lt;/a&gt;.</source>
        <translation>我们尊重并保护所有使用服务用户的个人隐私权。请在提交个人数据之前，阅读、了解本《用户协议与隐私政策》。我们将会按照本政策的规定使用您的个人信息&lt;br&gt;&lt;br&gt;我们使用到的权限包括：读取设备信息，查看网络连接，网络访问。&lt;br&gt;请查看&lt;a style="color:%1" href="%2"&gt;《用户协议》&lt;/a&gt;和&lt;a style="color:%3" href="%4"&gt;《隐私政策》&lt;/a&gt;。</translation>
    </message>
</context>
<context>
    <name>DlgDeviceBind</name>
    <message>
        <source>The software can only be used normally after the current account is successfully bound to the device. Please copy the following information and send it to the network administrator. It will take some time for the network administrator to process, please be patient.</source>
        <translation>当前账号需要和设备成功绑定后，软件才能正常使用，请复制以下信息并发送给管理员，管理员处理需要一定时间，请耐心等待。</translation>
    </message>
    <message>
        <source>Username:</source>
        <translation>用户名:</translation>
    </message>
    <message>
        <source>Device ID:</source>
        <translation>设备ID:</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Confirm &amp;&amp; Copy</source>
        <translation>确定并复制</translation>
    </message>
    <message>
        <source>Request Association</source>
        <translation>申请绑定</translation>
    </message>
    <message>
        <source>You can get access to VT-Anchor once you associate your device with your VT-Anchor account. To initiate the binding process, simply click the Request Association button. Please be aware that it may take our network administrator some time to review your request. We appreciate your patience and understanding during this period.</source>
        <translation>本软件需要将您的账户与设备绑定后方可正常使用。您可以通过此处发起设备绑定申请。网络管理员处理您的申请可能需要一段时间，请您耐心等候。</translation>
    </message>
    <message>
        <source>Error Info: </source>
        <translation>错误信息: </translation>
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
<context>
    <name>DlgBindResult</name>
    <message>
        <source>Confirm</source>
        <translation>确认</translation>
    </message>
    <message>
        <source>Your device association request has been received. Please be patient as we process your request. Thank you.</source>
        <translation>我们已收到您的设备绑定请求。网络管理员处理您的请求需要一些时间，请耐心等待。</translation>
    </message>
    <message>
        <source>Failed to send the device association request. Please try again.</source>
        <translation>您的申请发送失败，请重新申请。</translation>
    </message>
    <message>
        <source>We are currently processing your request to associate your device. Please wait patiently. Thank you for your understanding.</source>
        <translation>您的设备绑定请求管理员正在审批中，请耐心等待。</translation>
    </message>
    <message>
        <source>Your device is no longer permitted to access VT-Anchor</source>
        <translation>您的设备已被禁用，无法再用于访问客户端。</translation>
    </message>
</context>
<context>
    <name>LogoChecker</name>
    <message>
        <source>Check for custom Logo.</source>
        <translation>检查定制Logo。</translation>
    </message>
    <message>
        <source>Custom Logo is up to date.</source>
        <translation>定制Logo已是最新。</translation>
    </message>
    <message>
        <source>Orchestrator cannot generate a customized logo resource download URL.</source>
        <translation>Orchestrator无法生成定制Logo资源下载连接。</translation>
    </message>
    <message>
        <source>File %1 download successfully.</source>
        <translation>文件%1下载成功。</translation>
    </message>
    <message>
        <source>MD5 checksum failed on the file %1.</source>
        <translation>文件%1MD5校验失败。</translation>
    </message>
    <message>
        <source>Failed to download file %1. Error code %2</source>
        <translation>文件%1下载失败，错误代码%2</translation>
    </message>
</context>
<context>
    <name>DlgMain</name>
    <message>
        <source>Connect</source>
        <translation>连接</translation>
    </message>
    <message>
        <source>Connecting</source>
        <translation>连接中</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Stop</source>
        <translation>停止</translation>
    </message>
    <message>
        <source>Disconnecting</source>
        <translation>断开中</translation>
    </message>
    <message>
        <source>Home</source>
        <translation>首页</translation>
    </message>
    <message>
        <source>Setting</source>
        <translation>设置</translation>
    </message>
    <message>
        <source>Log</source>
        <translation>日志</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>退出</translation>
    </message>
    <message>
        <source>About</source>
        <translation>关于</translation>
    </message>
    <message>
        <source>View history</source>
        <translation>查看历史</translation>
    </message>
    <message>
        <source>Switch Account</source>
        <translation>切换账号</translation>
    </message>
    <message>
        <source>Quit Application</source>
        <translation>退出应用</translation>
    </message>
    <message>
        <source>Reconnecting</source>
        <translation>正在重新连接</translation>
    </message>
    <message>
        <source>Manual connect triggered</source>
        <translation>手动连接</translation>
    </message>
    <message>
        <source>Manual stop triggered</source>
        <translation>手动停止</translation>
    </message>
    <message>
        <source>Manual cancel triggered</source>
        <translation>手动取消</translation>
    </message>
    <message>
        <source>Are you sure to stop </source>
        <translation>确定要停止 </translation>
    </message>
    <message>
        <source>NOTICE Connected</source>
        <translation>NOTICE 已连接</translation>
    </message>
    <message>
        <source>Disconnected</source>
        <translation>已断开</translation>
    </message>
    <message>
        <source> is connected</source>
        <translation> 已连接</translation>
    </message>
    <message>
        <source> is connected. In intranet mode, the tunnel is only established by an intranet CPE</source>
        <translation> 已连接。内网模式下，隧道仅由内网 CPE 建立</translation>
    </message>
    <message>
        <source>Running in
Intranet Mode</source>
        <translation>运行于
内网模式</translation>
    </message>
    <message>
        <source>Your network may be slow. Still connecting, please wait</source>
        <translation>您的网络可能较慢，仍在连接，请稍候</translation>
    </message>
    <message>
        <source>6002 The connection to Orchestrator server has timed out, please check your network connections.</source>
        <translation>6002 连接 Orchestrator 服务器超时，请检查网络连接。</translation>
    </message>
    <message>
        <source>6003 Domain name of Orchestrator server resolution fails. Please check your network connections.</source>
        <translation>6003 Orchestrator 服务器域名解析失败，请检查网络连接。</translation>
    </message>
    <message>
        <source>6009 System error (%1). Please contact your network administrator.</source>
        <translation>6009 系统错误（%1），请联系网络管理员。</translation>
    </message>
    <message>
        <source>6009 System error (%1). Please contact your network administrator</source>
        <translation>6009 系统错误（%1），请联系网络管理员</translation>
    </message>
    <message>
        <source>6010 Unable to receive the notification of finish sending messages from the server, please check your network connections.</source>
        <translation>6010 未能收到服务器消息发送完成的通知，请检查网络连接。</translation>
    </message>
    <message>
        <source>6018 Failed to save configuration file, contact your network administrator</source>
        <translation>6018 保存配置文件失败，请联系网络管理员</translation>
    </message>
    <message>
        <source>6018 Failed to save Datapath configuration file, please try again.</source>
        <translation>6018 保存 Datapath 配置文件失败，请重试。</translation>
    </message>
    <message>
        <source>6019 Failed to stop DP(%1)</source>
        <translation>6019 停止 DP 失败（%1）</translation>
    </message>
    <message>
        <source>6021 Failed to load executable file Datapath, please try again.</source>
        <translation>6021 加载可执行文件 Datapath 失败，请重试。</translation>
    </message>
    <message>
        <source>6022 Network connection error: It appears that all tunnels have been disconnected. Rebuilding a tunnel...</source>
        <translation>6022 网络连接错误：所有隧道似乎均已断开，正在重建隧道...</translation>
    </message>
    <message>
        <source>6038 Failed to connect Orchestrator server (Error Code 502). If you did not use proxy server, Orchestrator server may be upgrading and please try again later.</source>
        <translation>6038 连接 Orchestrator 服务器失败（错误码 502）。如果您未使用代理服务器，Orchestrator 服务器可能正在升级，请稍后重试。</translation>
    </message>
    <message>
        <source>Failed to init dispatch tool</source>
        <translation>初始化 dispatch 工具失败</translation>
    </message>
    <message>
        <source>Firewall is enabled, %1 inbound traffic will not pass through the firewall.</source>
        <translation>防火墙已启用，%1 入站流量将无法通过防火墙。</translation>
    </message>
    <message>
        <source>Password has been changed,please log in again.</source>
        <translation>密码已修改，请重新登录。</translation>
    </message>
    <message>
        <source>Logs Loaded! Scroll down to view logs for last 15 days</source>
        <translation>日志已加载！向下滚动查看最近 15 天的日志</translation>
    </message>
    <message>
        <source>PQC Encryption Enabled</source>
        <translation>已启用 PQC 加密</translation>
    </message>
    <message>
        <source>Quantum Encryption Enabled</source>
        <translation>已启用量子加密</translation>
    </message>
    <message>
        <source>Open </source>
        <translation>打开 </translation>
    </message>
    <message>
        <source>Exit</source>
        <translation>退出</translation>
    </message>
    <message>
        <source>Dialog</source>
        <translation>对话框</translation>
    </message>
    <message>
        <source>User </source>
        <translation>用户 </translation>
    </message>
    <message>
        <source> login successful</source>
        <translation> 登录成功</translation>
    </message>
    <message>
        <source>Get last diagnostic type failed. using default value: 0(triggered by client)</source>
        <translation>获取上次诊断类型失败，使用默认值：0（由客户端触发）</translation>
    </message>
    <message>
        <source>Connection canceled during waiting agent</source>
        <translation>等待 agent 期间已取消连接</translation>
    </message>
    <message>
        <source>Connection canceled during connection orchestrator</source>
        <translation>连接 Orchestrator 期间已取消连接</translation>
    </message>
    <message>
        <source>NOTICE Connect event requested successfully</source>
        <translation>NOTICE 连接事件请求成功</translation>
    </message>
    <message>
        <source>Refused a comm-server address with characters other than letters, digits and .:-[]</source>
        <translation>已拒绝含有字母、数字和 .:-[] 以外字符的通信服务器地址</translation>
    </message>
    <message>
        <source>Can not remove </source>
        <translation>无法删除 </translation>
    </message>
    <message>
        <source>Can not open </source>
        <translation>无法打开 </translation>
    </message>
    <message>
        <source>Save data path configuration successfully</source>
        <translation>数据路径配置保存成功</translation>
    </message>
    <message>
        <source>Failed to run </source>
        <translation>无法运行 </translation>
    </message>
    <message>
        <source>did not finish in time and was stopped</source>
        <translation>未能按时完成，已被停止</translation>
    </message>
    <message>
        <source>Start connecting</source>
        <translation>开始连接</translation>
    </message>
    <message>
        <source>Username:</source>
        <translation>用户名:</translation>
    </message>
    <message>
        <source>Stop data path</source>
        <translation>停止数据路径</translation>
    </message>
    <message>
        <source>Firewall is closed</source>
        <translation>防火墙已关闭</translation>
    </message>
    <message>
        <source>The rule for %1 inbound traffic was removed and the rule has been rewritten to restore it.</source>
        <translation>%1 入站流量的规则已被删除，现已重新写入该规则予以恢复。</translation>
    </message>
    <message>
        <source>Received DP data</source>
        <translation>已收到 DP 数据</translation>
    </message>
    <message>
        <source>The assigned virtual IP is </source>
        <translation>分配的虚拟 IP 为 </translation>
    </message>
    <message>
        <source>Connection canceled after receiving agent notification</source>
        <translation>收到 agent 通知后已取消连接</translation>
    </message>
    <message>
        <source>Receive disconnect event</source>
        <translation>收到断开连接事件</translation>
    </message>
    <message>
        <source>Logout</source>
        <translation>退出登录</translation>
    </message>
    <message>
        <source>Checking for IP filter configurations</source>
        <translation>正在检查 IP 过滤配置</translation>
    </message>
    <message>
        <source>Latest IP filter configurations, no need for reload</source>
        <translation>IP 过滤配置已是最新，无需重新加载</translation>
    </message>
    <message>
        <source>Waiting for agent to synchronize configuration</source>
        <translation>正在等待 agent 同步配置</translation>
    </message>
    <message>
        <source>Loading IP filter configurations</source>
        <translation>正在加载 IP 过滤配置</translation>
    </message>
    <message>
        <source>The IP filter address is not an https address; not requested</source>
        <translation>IP 过滤配置地址不是 https 地址，未发送请求</translation>
    </message>
    <message>
        <source>Connection canceled during getting filter</source>
        <translation>获取过滤配置期间已取消连接</translation>
    </message>
    <message>
        <source> orch return text </source>
        <translation> orch返回内容 </translation>
    </message>
    <message>
        <source>Error code: </source>
        <translation>错误代码:</translation>
    </message>
    <message>
        <source> Error Info: </source>
        <translation> 错误信息: </translation>
    </message>
    <message>
        <source>NOTICE Network restored</source>
        <translation>NOTICE 网络已恢复</translation>
    </message>
    <message>
        <source>The client has received the message from the server for disconnecting to the network.</source>
        <translation>客户端已收到服务器发来的断开网络连接的消息。</translation>
    </message>
    <message>
        <source>The client has received the message from the server for disconnecting to the network.Please refer to the logs for more information.</source>
        <translation>客户端已收到服务器发来的断开网络连接的消息。详细信息请查看日志。</translation>
    </message>
    <message>
        <source>The client has received the message from the server for connecting to the network again.</source>
        <translation>客户端已收到服务器发来的重新连接网络的消息。</translation>
    </message>
    <message>
        <source>The client has received the message from the server for connecting to the network again. Please refer to the logs for more information.</source>
        <translation>客户端已收到服务器发来的重新连接网络的消息。详细信息请查看日志。</translation>
    </message>
    <message>
        <source>Discover a new version </source>
        <translation>发现新版本 </translation>
    </message>
    <message>
        <source>Failed to check, please try again.</source>
        <translation>检查失败，请重试。</translation>
    </message>
    <message>
        <source>Error Info: </source>
        <translation>错误信息: </translation>
    </message>
    <message>
        <source> statuscode </source>
        <translation> 状态码 </translation>
    </message>
    <message>
        <source>Force upgrade</source>
        <translation>强制升级</translation>
    </message>
</context>
<context>
    <name>DlgQuit</name>
    <message>
        <source>Are you sure to quit?</source>
        <translation>确定要退出吗？</translation>
    </message>
    <message>
        <source>Yes</source>
        <translation>是</translation>
    </message>
    <message>
        <source>No</source>
        <translation>否</translation>
    </message>
</context>
<context>
    <name>dlgStopPrompt</name>
    <message>
        <source>Yes</source>
        <translation>是</translation>
    </message>
    <message>
        <source>No</source>
        <translation>否</translation>
    </message>
    <message>
        <source>Are you sure to stop </source>
        <translation>确定要停止 </translation>
    </message>
</context>
<context>
    <name>DlgSwitchAcc</name>
    <message>
        <source>Are you sure to switch account?</source>
        <translation>确定要切换账号吗？</translation>
    </message>
    <message>
        <source>This operation will clear the saved password of the current account.</source>
        <translation>此操作将清除当前账号已保存的密码。</translation>
    </message>
    <message>
        <source>Yes</source>
        <translation>是</translation>
    </message>
    <message>
        <source>No</source>
        <translation>否</translation>
    </message>
</context>
<context>
    <name>DlgChangePassPrompt</name>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message>
        <source>Your password has been successfully reset.Please log in again.</source>
        <translation>您的密码已重置成功，请重新登录。</translation>
    </message>
    <message>
        <source>Password has been reset, please contact the admin to obtain a new password and login again</source>
        <translation>密码已被重置，请联系管理员获取新密码后重新登录</translation>
    </message>
</context>
<context>
    <name>OtpVerifyPage</name>
    <message>
        <source>Back</source>
        <translation>返回</translation>
    </message>
    <message>
        <source>Please enter the 6-digit authentication numbers shown in authenticator.</source>
        <translation>请输入验证器显示的6位认证数字。</translation>
    </message>
    <message>
        <source>Lost Your Phone?</source>
        <translation>遗失了您的手机？</translation>
    </message>
    <message>
        <source>Verify</source>
        <translation>认证</translation>
    </message>
    <message>
        <source>6031 Please enter the 6-digit code from your authenticator.</source>
        <translation>6031 请输入手机验证器中显示的6位数字。</translation>
    </message>
</context>
<context>
    <name>DlgPhoneAuth</name>
    <message>
        <source>Verification</source>
        <translation>短信校验</translation>
    </message>
    <message>
        <source>Verification Code</source>
        <translation>校验码</translation>
    </message>
    <message>
        <source>Send</source>
        <translation>发送</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message>
        <source>SMS sent successfully</source>
        <translation>短信发送成功</translation>
    </message>
    <message>
        <source>Please input verification code</source>
        <translation>请输入校验码</translation>
    </message>
    <message>
        <source>The length of URL is 0, Please contact the network administrator</source>
        <translation>URL长度为0,请联系网络管理员</translation>
    </message>
    <message>
        <source>6011 Failed to retrieve an authentication token, please log in again.</source>
        <translation>6011 认证令牌读取失败，请重新登录。</translation>
    </message>
    <message>
        <source>Obtained token successfully</source>
        <translation>获取凭据成功</translation>
    </message>
    <message>
        <source>Check asyn auth result</source>
        <translation>检查异步认证结果</translation>
    </message>
    <message>
        <source>6039 Asynchronous authentication timed out, please try again</source>
        <translation>6039 异步认证超时，请重试</translation>
    </message>
    <message>
        <source>Asynchronous authenticatin failed</source>
        <translation>异步认证失败</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>Password mismatch</source>
        <translation>输入的密码不一致</translation>
    </message>
    <message>
        <source>6017 The password cannot exceed the 64 characters in length. Please try again.</source>
        <translation>6017 密码长度超过最大64个字符限制，请重新输入</translation>
    </message>
    <message>
        <source>6023 SMS verification code sent too frequently, please try again 24 hours.</source>
        <translation>6023 短信发送已超限，请24小时后再试。</translation>
    </message>
    <message>
        <source>6024 Phone number blocked. Contact network administrator to update account info.</source>
        <translation>6024 该手机号已列入运营商黑名单，请联系网络管理员更换手机号。</translation>
    </message>
    <message>
        <source>6025 Invalid phone number, please contact your network administrator to change the phone number on your account.</source>
        <translation>6025 手机号格式不正确，请联系网络管理员更新。</translation>
    </message>
    <message>
        <source>6045 Query timeout: Unable to retrieve the result of the SMS sending. Please try again later or contact the administrator.</source>
        <translation>6045 查询短信发送状态超时，如未收到请重试。</translation>
    </message>
    <message>
        <source>6026 Failed to send SMS authentication code, please try again.(%1).</source>
        <translation>6026 短信验证码发送失败，请重试(%1)。</translation>
    </message>
    <message>
        <source>6046 The system is under maintenance, please try again later.</source>
        <translation>6046 系统正在维护中，请稍后重试</translation>
    </message>
    <message>
        <source>6038 Failed to connect Orchestrator server (Error Code 502). If you did not use proxy server, Orchestrator server may be upgrading and please try again later.</source>
        <translation>6038 连接Orchestrator服务器失败（错误代码502），若您没有使用代理，则可能服务器正在升级维护，请稍后再试。</translation>
    </message>
    <message>
        <source>Unable to reset password due to unconfigured phone number or email. Please contact the administrator to configure.</source>
        <translation>未配置手机号或邮箱，不能进行重置密码。请联系管理员配置。</translation>
    </message>
    <message>
        <source>Unable to reset password due to unconfigured phone number. Please contact the administrator to configure.</source>
        <translation>未配置手机号，不能进行重置密码。请联系管理员配置。</translation>
    </message>
    <message>
        <source>Unable to reset password due to unconfigured mailbox. Please contact the administrator to configure.</source>
        <translation>未配置邮箱，不能进行重置密码。请联系管理员配置。</translation>
    </message>
    <message>
        <source>6032 Orchestrator server has not enable the Forgot Password function yet.</source>
        <translation>6032 Orchestrator服务器未启用忘记密码功能。</translation>
    </message>
    <message>
        <source>6033 The Orchestrator server returned an invalid or unrecognized response. If there is any proxy server, please close it and try again.</source>
        <translation>6033 无法识别从Orchestrator服务器返回的响应消息，如有代理，请关闭后重试。</translation>
    </message>
    <message>
        <source>Please enter the password.</source>
        <translation>请输入密码</translation>
    </message>
    <message>
        <source>Please enter the new password.</source>
        <translation>请输入新密码</translation>
    </message>
    <message>
        <source>6040 Failed to send verification code to your email. Please try again.</source>
        <translation>6040 邮箱验证码发送失败，请重试。</translation>
    </message>
    <message>
        <source>6041 The email address does not exist. Please contact the administrator.</source>
        <translation>6041 邮箱发送账号不存在，请联系管理员。</translation>
    </message>
    <message>
        <source>6042 Email was not found. Please contact the administrator.</source>
        <translation>6042 未找到需要发送的邮件，请联系管理员。</translation>
    </message>
    <message>
        <source>6043 Query timeout: Unable to retrieve the result of the email sending. Please try again later or contact the administrator.</source>
        <translation>6043 查询邮件发送状态超时，如未收到请重试。</translation>
    </message>
    <message>
        <source>6044 Failed to send verification code to your email. Please try again(%1).</source>
        <translation>6044 邮箱验证码发送失败，请重试(%1)。</translation>
    </message>
    <message>
        <source>The software centre cannot be started, so the upgrade has not begun. Please install the new version yourself.</source>
        <translation>无法启动软件中心，升级未开始。请自行安装新版本。</translation>
    </message>
    <message>
        <source>The download address of the new version is not a secure (https) address, so it was not opened. Please ask your administrator for the new version.</source>
        <translation>新版本的下载地址不是安全的（https）地址，因此未打开。请向管理员获取新版本。</translation>
    </message>
    <message>
        <source>Failed to remove old log file</source>
        <translation>删除旧日志文件失败</translation>
    </message>
    <message>
        <source>The account %1 logged into your device has been forcibly logged out on Orchestrator. For more details, please contact the network administrator.</source>
        <translation>登录您设备的账号 %1 已在 Orchestrator 上被强制退出登录。详情请联系网络管理员。</translation>
    </message>
    <message>
        <source>The extension property of your account has changed. Please log in again. If you have any queries, please contact the administrator.</source>
        <translation>您账号的扩展属性已变更，请重新登录。如有疑问，请联系管理员。</translation>
    </message>
</context>
<context>
    <name>ForgetPasswordWidget</name>
    <message>
        <source>Information Verification</source>
        <translation>验证信息</translation>
    </message>
    <message>
        <source>Customer ID</source>
        <translation>客户ID</translation>
    </message>
    <message>
        <source>Username</source>
        <translation>用户名</translation>
    </message>
    <message>
        <source>Submit</source>
        <translation>提交</translation>
    </message>
    <message>
        <source>6015 Invalid Customer ID. Please enter again or contact your network administrator</source>
        <translation>6015 Customer ID 不正确，请重新输入或联系网络管理员</translation>
    </message>
    <message>
        <source>6016 The username cannot exceed the 64 characters in length. Please try again.</source>
        <translation>6016 用户名长度超过最大64个字符限制，请重新输入。</translation>
    </message>
    <message>
        <source>6034 Orchestrator server is outdated and Forgot Password function may not be available.</source>
        <translation>6034 Orchestrator服务器版本太低，无法支持新忘记密码功能。</translation>
    </message>
</context>
<context>
    <name>QN::ResetPasswordWidget</name>
    <message>
        <source>Reset Password</source>
        <translation>重置密码</translation>
    </message>
    <message>
        <source>Enter New Password</source>
        <translation>输入新密码</translation>
    </message>
    <message>
        <source>Enter New Password Again</source>
        <translation>再次输入新密码</translation>
    </message>
    <message>
        <source>Authentication Code</source>
        <translation>验证码</translation>
    </message>
    <message>
        <source>Send Code</source>
        <translation>发送验证码</translation>
    </message>
    <message>
        <source>Send Code(%1s)</source>
        <translation>发送验证码(%1秒)</translation>
    </message>
    <message>
        <source>Confirm</source>
        <translation>确认</translation>
    </message>
    <message>
        <source>Use Phone Number</source>
        <translation>使用手机号</translation>
    </message>
    <message>
        <source>Use Email</source>
        <translation>使用邮箱</translation>
    </message>
    <message>
        <source>Incorrect authentication code.</source>
        <translation>输入的验证码有误</translation>
    </message>
    <message>
        <source>Verification successful! Please be aware that, the authentication code has been sent to your phone.</source>
        <translation>验证成功，验证码已发送至您的手机，请注意查收。</translation>
    </message>
    <message>
        <source>Verification successful! Please be aware that, the authentication code has been sent to your email.</source>
        <translation>验证成功，验证码已发送至您的邮箱，请注意查收。</translation>
    </message>
    <message>
        <source>You're sending too many authentication codes. Please try again later.</source>
        <translation>发送验证码次数过于频繁，请稍后再试。</translation>
    </message>
    <message>
        <source>Your password has been successfully reset. Please login again.</source>
        <translation>密码已重置，请您重新登录。</translation>
    </message>
</context>
<context>
    <name>QN::ForceResetPasswordWidget</name>
    <message>
        <source>Change Password</source>
        <translation>修改密码</translation>
    </message>
    <message>
        <source>For the security of your account, please change your initial password.</source>
        <translation>为了您的帐号安全，请修改初始密码。</translation>
    </message>
    <message>
        <source>Enter Old Password</source>
        <translation>请输入原密码</translation>
    </message>
    <message>
        <source>Enter New Password</source>
        <translation>输入新密码</translation>
    </message>
    <message>
        <source>Enter New Password Again</source>
        <translation>再次输入新密码</translation>
    </message>
    <message>
        <source>Confirm</source>
        <translation>确认</translation>
    </message>
    <message>
        <source>Please enter the old password</source>
        <translation>请输入原密码</translation>
    </message>
    <message>
        <source>Your password has been changed successfully. Please use your new password to log in.</source>
        <translation>修改密码成功，请使用新密码登录</translation>
    </message>
</context>
<context>
    <name>WidgeDiagnoseResult</name>
    <message>
        <source>Form</source>
        <translation>Form</translation>
    </message>
    <message>
        <source>Check Result</source>
        <translation>检测结果</translation>
    </message>
    <message>
        <source>Network Anomaly</source>
        <translation>网络异常</translation>
    </message>
    <message>
        <source>Orch Not Connected</source>
        <translation>未连接编排器</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>关闭</translation>
    </message>
    <message>
        <source>Network Normal</source>
        <translation>网络正常</translation>
    </message>
    <message>
        <source>Network Anormaly</source>
        <translation>网络异常</translation>
    </message>
    <message>
        <source>Orchestrator Connected</source>
        <translation>编排器已连接</translation>
    </message>
    <message>
        <source>Orchestrator Not Connected</source>
        <translation>编排器未连接</translation>
    </message>
</context>
<context>
    <name>DiagnosisThread</name>
    <message>
        <source>A diagnosis is already running; the new request is ignored</source>
        <translation>诊断正在进行，本次请求被忽略</translation>
    </message>
    <message>
        <source>Get upload URL</source>
        <translation>获取上传地址</translation>
    </message>
    <message>
        <source>The diagnosis command %1 failed (exit code %2)</source>
        <translation>诊断命令 %1 失败（退出码 %2）</translation>
    </message>
    <message>
        <source>The diagnosis command %1 did not run to its end</source>
        <translation>诊断命令 %1 未能执行完毕</translation>
    </message>
    <message>
        <source>Missing URL or Token</source>
        <translation>缺少地址或令牌</translation>
    </message>
    <message>
        <source>Not found diagnosis file</source>
        <translation>未找到诊断文件</translation>
    </message>
    <message>
        <source>Can not open diagnosis file</source>
        <translation>无法打开诊断文件</translation>
    </message>
    <message>
        <source>Failed to get upload URL</source>
        <translation>获取上传地址失败</translation>
    </message>
    <message>
        <source>Failed to get upload URL: </source>
        <translation>获取上传地址失败: </translation>
    </message>
    <message>
        <source>Upload diagnosis result</source>
        <translation>上传诊断结果</translation>
    </message>
    <message>
        <source>The upload address is not an https address</source>
        <translation>上传地址不是https地址</translation>
    </message>
    <message>
        <source>Failed to upload file</source>
        <translation>上传文件失败</translation>
    </message>
    <message>
        <source>Failed to upload file: </source>
        <translation>上传文件失败: </translation>
    </message>
    <message>
        <source>Report upload results</source>
        <translation>上报上传结果</translation>
    </message>
    <message>
        <source>Failed to report upload results</source>
        <translation>上报上传结果失败</translation>
    </message>
    <message>
        <source>Failed to report upload results: </source>
        <translation>上报上传结果失败: </translation>
    </message>
</context>
<context>
    <name>CommonTipsDialog</name>
    <message>
        <source>Confirm</source>
        <translation>确认</translation>
    </message>
</context>
<context>
    <name>DlgForceUpgrade</name>
    <message>
        <source>Discover A New Version V</source>
        <translation>发现新版本 V</translation>
    </message>
    <message>
        <source>Upgrade</source>
        <translation>升级</translation>
    </message>
    <message>
        <source>Your client is outdated, please update it to the latest version and login again.</source>
        <translation>客户端版本过低，请升级到最新版本后重新登录。</translation>
    </message>
    <message>
        <source>Your client is outdated, please update it to the latest version and login again. Notice: You will be automatically logged out once you close current popup box.</source>
        <translation>客户端版本过低，请升级到最新版本后重新登录。注意：关闭当前弹窗后，您将自动退出登录。</translation>
    </message>
</context>
<context>
    <name>DlgUpgrade</name>
    <message>
        <source>Later</source>
        <translation>稍后</translation>
    </message>
    <message>
        <source>Upgrade</source>
        <translation>升级</translation>
    </message>
    <message>
        <source>Skip This Version</source>
        <translation>跳过此版本</translation>
    </message>
    <message>
        <source>Discover A New Version V</source>
        <translation>发现新版本 V</translation>
    </message>
    <message>
        <source>Check new version</source>
        <translation>检查新版本</translation>
    </message>
</context>
<context>
    <name>OrchUpgradeDialog</name>
    <message>
        <source>Maintenance and Upgrade Notifications for the App System</source>
        <translation>应用系统维护与升级通知</translation>
    </message>
    <message>
        <source>Maintenance Notifications for App Service</source>
        <translation>应用服务维护通知</translation>
    </message>
    <message>
        <source>Confirm</source>
        <translation>确认</translation>
    </message>
    <message>
        <source>Dear customer, we will be performing a scheduled maintenance and upgrade for improved performance on our platform. During this time, your application may have seen a brief drop in connectivity for a while.&lt;br&gt;&lt;br&gt;&lt;b&gt;Maintenance Time&lt;/b&gt;&lt;br&gt;&lt;font color="%1"&gt;Start time: %2&lt;br&gt;End time: %3&lt;/font&gt;&lt;br&gt;&lt;br&gt;We apologize for the inconvenience, and if possible request that you refrain from using our application to avoid any disruption caused. And we sincerely appreciate your understanding and cooperation. If you have any questions or need assistance during the time, please do not hesitate to contact our technical support team.</source>
        <translation>尊敬的客户，我们将对平台进行计划内的维护和升级，以提升性能。在此期间，您的应用可能会短暂断开连接。&lt;br&gt;&lt;br&gt;&lt;b&gt;维护时间&lt;/b&gt;&lt;br&gt;&lt;font color="%1"&gt;开始时间：%2&lt;br&gt;结束时间：%3&lt;/font&gt;&lt;br&gt;&lt;br&gt;由此给您带来的不便，我们深表歉意。如有可能，请您在此期间暂停使用我们的应用，以免受到影响。衷心感谢您的理解与配合。如在此期间有任何疑问或需要帮助，请随时联系我们的技术支持团队。</translation>
    </message>
    <message>
        <source>Dear customer, we are currently performing a scheduled maintenance and upgrade for improved performance on our platform. During this time, your application may have seen a brief drop in connectivity for a while.&lt;br&gt;&lt;br&gt;&lt;b&gt;Maintenance Time&lt;/b&gt;&lt;br&gt;&lt;font color="%1"&gt;Start time: %2&lt;br&gt;End time: %3&lt;/font&gt;&lt;br&gt;&lt;br&gt;We apologize for the inconvenience, and if possible request that you refrain from using our application to avoid any disruption caused. And we sincerely appreciate your understanding and cooperation. If you have any questions or need assistance during the time, please do not hesitate to contact our technical support team.</source>
        <translation>尊敬的客户，我们正在对平台进行计划内的维护和升级，以提升性能。在此期间，您的应用可能会短暂断开连接。&lt;br&gt;&lt;br&gt;&lt;b&gt;维护时间&lt;/b&gt;&lt;br&gt;&lt;font color="%1"&gt;开始时间：%2&lt;br&gt;结束时间：%3&lt;/font&gt;&lt;br&gt;&lt;br&gt;由此给您带来的不便，我们深表歉意。如有可能，请您在此期间暂停使用我们的应用，以免受到影响。衷心感谢您的理解与配合。如在此期间有任何疑问或需要帮助，请随时联系我们的技术支持团队。</translation>
    </message>
</context>
<context>
    <name>OtpInstructionDlg</name>
    <message>
        <source>Binding Instructions</source>
        <translation>绑定说明</translation>
    </message>
    <message>
        <source>1. Open the authenticator.
2. Click the plus sign.
3. Choose a way to bind the authenticator.
4. Scan the QR code, or fill in the username and the key.
5. Complete binding, then you can see the 6-digit number as one time password, which will be used later verification process.</source>
        <translation>1. 打开身份验证器。
2. 点击加号。
3. 选择绑定身份验证器的方式。
4. 扫描二维码，或填写用户名和密钥。
5. 完成绑定后，您将看到一个6位数字的一次性密码，用于后续的验证。</translation>
    </message>
</context>
<context>
    <name>OtpRecoverCodeDlg</name>
    <message>
        <source>Please copy your recovery codes and save them properly.</source>
        <translation>请复制您的恢复码并妥善保存。</translation>
    </message>
    <message>
        <source>If you lose your phone or have difficulty receiving the one time password, these recovery codes help regain access to your account and each of them is available for one time only, otherwise you will have no access to your account.</source>
        <translation>如果您遗失了手机或无法接收一次性密码，这些恢复码可帮助您重新访问您的账号，每个恢复码仅可使用一次；请妥善保存，否则您将无法访问您的账号。</translation>
    </message>
    <message>
        <source>Copy</source>
        <translation>复制</translation>
    </message>
    <message>
        <source>Copied to clipboard</source>
        <translation>已复制到剪贴板</translation>
    </message>
</context>
<context>
    <name>OtpResetOtpTipDlg</name>
    <message>
        <source>When you lose your phone, you can reset the binding relationship with the authenticator through the recovery code, or contact the network administrator to reset it for you.</source>
        <translation>遗失手机时，您可以通过恢复码重置与身份验证器的绑定关系，或联系网络管理员为您重置。</translation>
    </message>
    <message>
        <source>Paste Recovery Code Here</source>
        <translation>在此粘贴恢复码</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Reset</source>
        <translation>重置</translation>
    </message>
    <message>
        <source>Error Info: </source>
        <translation>错误信息: </translation>
    </message>
    <message>
        <source>The recovery code should consist of 16 letters and numbers</source>
        <translation>恢复码应由16位字母和数字组成</translation>
    </message>
</context>
<context>
    <name>QDialog</name>
    <message>
        <source>Dialog</source>
        <translation>对话框</translation>
    </message>
</context>
<context>
    <name>WidgeAbout</name>
    <message>
        <source>Version </source>
        <translation>版本 </translation>
    </message>
    <message>
        <source>&lt;a style="color:%1" href="%2"&gt;User Agreement&lt;/a&gt; and &lt;a style="color:%3" href="%4"&gt;Privacy Policy&lt;/a&gt;.</source>
        <translation>&lt;a style="color:%1" href="%2"&gt;《用户协议》&lt;/a&gt;和&lt;a style="color:%3" href="%4"&gt;《隐私政策》&lt;/a&gt;。</translation>
    </message>
    <message>
        <source>Discover A New Version </source>
        <translation>发现新版本 </translation>
    </message>
    <message>
        <source>Check failed, please try again</source>
        <translation>检查失败，请重试</translation>
    </message>
    <message>
        <source>Already the Latest Version</source>
        <translation>已是最新版本</translation>
    </message>
</context>
<context>
    <name>WidgetSetting</name>
    <message>
        <source>Account Information</source>
        <translation>账号信息</translation>
    </message>
    <message>
        <source>Customer ID</source>
        <translation>客户ID</translation>
    </message>
    <message>
        <source>Username</source>
        <translation>用户名</translation>
    </message>
    <message>
        <source>Serial Number</source>
        <translation>序列号</translation>
    </message>
    <message>
        <source>Change Password</source>
        <translation>修改密码</translation>
    </message>
    <message>
        <source>Old Password</source>
        <translation>原密码</translation>
    </message>
    <message>
        <source>New Password</source>
        <translation>新密码</translation>
    </message>
    <message>
        <source>Confirm Password</source>
        <translation>确认密码</translation>
    </message>
    <message>
        <source>Save Changes</source>
        <translation>保存修改</translation>
    </message>
    <message>
        <source>Network Diagnosis</source>
        <translation>网络诊断</translation>
    </message>
    <message>
        <source>Start</source>
        <translation>开始</translation>
    </message>
    <message>
        <source>Old password is a required field</source>
        <translation>原密码为必填项</translation>
    </message>
    <message>
        <source>New password is a required field</source>
        <translation>新密码为必填项</translation>
    </message>
    <message>
        <source>Confirm password is a required field</source>
        <translation>确认密码为必填项</translation>
    </message>
    <message>
        <source>Password too long. Please enter again.</source>
        <translation>密码过长，请重新输入。</translation>
    </message>
    <message>
        <source>Confirm password and new password are inconsistent</source>
        <translation>确认密码与新密码不一致</translation>
    </message>
    <message>
        <source>Error code: </source>
        <translation>错误代码:</translation>
    </message>
    <message>
        <source>Error Info: </source>
        <translation>错误信息: </translation>
    </message>
    <message>
        <source> statuscode </source>
        <translation> 状态码 </translation>
    </message>
    <message>
        <source>Password has been changed,please log in again.</source>
        <translation>密码已修改，请重新登录。</translation>
    </message>
    <message>
        <source> orch return text </source>
        <translation> orch返回内容 </translation>
    </message>
</context>
<context>
    <name>widgeChronometer</name>
    <message>
        <source>1 day %1:%2:%3</source>
        <translation>1 天 %1:%2:%3</translation>
    </message>
    <message>
        <source>%1 days %2:%3:%4</source>
        <translation>%1 天 %2:%3:%4</translation>
    </message>
</context>
</TS>
