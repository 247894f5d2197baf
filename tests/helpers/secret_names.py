"""The names the secret rule is held to: every way people write a secret's name, and
names only about one. The core's tests and the generated runtime's both judge them."""

# Every name the masking must catch, and every ordinary name it must leave alone.
SECRET_NAMES = [
    "password", "oldPwd", "passwd", "passphrase", "clientSecret", "client_secret", "accessToken", "refresh_token",
    "api_key", "apiKey", "X-Api-Key", "x-admin-key", "X-Access-Key", "X-Client-Key", "X-Key",
    "Ocp-Apim-Subscription-Key", "X-Signature", "signature", "credentials", "credential", "private_key",
    "privateKey", "session", "sessionId", "JSESSIONID", "PHPSESSID", "sid", "auth", "authorization",
    "Authorization", "Proxy-Authorization", "_csrf", "xsrf", "X-XSRF-TOKEN", "csrftoken", "jwt", "access_key",
    "accessKey", "adminKey", "cookie", "Set-Cookie", "otp", "pin", "X-Auth-Token", "AccessKeyId", "apikey",
    "user[password]", "password2", "APIKey", "X-Hub-Signature-256", "X-CSRFToken", "X-RapidAPI-Key",
    "Private-Token", "X-Amz-Security-Token", "client secret",
]
ORDINARY_NAMES = [
    "tokenizer", "tokenCount", "pwdMinLength", "credentialType", "secretary", "passwordPolicy", "X-Author",
    "WWW-Authenticate", "author", "username", "keyword", "key", "pageNo", "private", "tenant-id",
    "Sec-Fetch-Mode", "token_type", "expires_in", "clientId", "adminId", "monkey", "Referer", "X-Request-Id",
    "Proxy-Authenticate", "sessionTimeout", "signatureMethod", "otpLength", "cookieName",
]

# Words that spell a secret together, short and Chinese names of a password, a token or a secret
# key, one-time codes; a request signature (`sign`) is secret as `signature` is.
SPELLED_SECRETS = [
    "passWord", "PassWord", "userPassWord", "loginPassWord", "pass_word", "Pass-Word", "pswd", "psw", "pass",
    "userPass", "adminPass", "DB_PASS", "dbpass", "PassCode", "mima", "密码", "口令", "令牌", "密钥", "秘钥",
    "用户密码", "sk", "signKey", "bearer", "CASTGC", "tgt", "smsCode", "verifyCode", "sign", "X-Sign",
    "tokenList", "new_pswd", "oss_sk", "X-CAS-TGT",
]
# Names about a secret, names that only hold its letters, and the borderline ones decided ordinary: a
# `ticket` is as often a support or train ticket, a `captcha` answer is read off a picture anyone
# sees, an `appKey` is the public half of an appKey/appSecret pair.
ABOUT_SECRETS = [
    "pinTop", "authStatus", "authUser", "sidList", "cookieConsent", "tokenBalance", "passed", "passport",
    "bypass", "compass", "passengerName", "passRate", "passCount", "signIn", "signStatus", "task", "skip",
    "desk", "skuId", "skAmount", "tgtSystem", "ticket", "captcha", "appKey", "密码长度", "令牌类型", "pwdUpdateTime",
    "tokenLabel", "secretLevel", "isSign", "hasPassword",
]
