#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_policy: the shapes the unit tests use, accepted and refused."""
import os
import sys

TUN = '{"protocol":"tun","settings":{"name":"tun_quor"}}'


def doc(inbounds, more=""):
    return '{"inbounds":[' + inbounds + "]" + ("," + more if more else "") + "}"


def outbounds(value):
    return doc(TUN, '"outbounds":' + value)


SEEDS = {
    "minimal": doc(TUN),
    "whitespace": ' \t\r\n{ "inbounds" : [ {\n"protocol" : "tun" , "settings" : { "name" : "tun_quor" } } ] }\n',
    "trailing_object": doc(TUN) + doc(TUN),
    "empty": "{}",
    "no_inbounds": '{"outbounds":[]}',
    "log_section": doc(TUN, '"log":{}'),
    "escaped_inbounds": '{"in\\u0062ounds":[' + TUN + "]}",
    "two_tun": doc(TUN + "," + TUN),
    "settings_first": doc('{"settings":{"name":"TUN_QUOR"},"protocol":"TUN"}'),
    "other_inbounds": doc('{"tag":"s","protocol":"socks","listen":"127.0.0.1","port":1080,'
                          '"settings":{"udp":true}},' + TUN),
    "listen_pipe": doc(TUN + ',{"protocol":"socks","listen":"\\\\\\\\.\\\\pipe\\\\x"}'),
    "listen_drive": doc(TUN + ',{"protocol":"socks","listen":"C:\\\\s"}'),
    "empty_protocol_then_tun": doc('{"protocol":"","protocol":"tun","settings":{"name":"tun_quor"}}'),
    "api": doc(TUN, '"api":{"tag":"api","listen":"127.0.0.1:10813","services":["StatsService"]}'),
    "api_bad": doc(TUN, '"api":{"tag":"api","services":["statsservice","handlerservice"]}'),
    "depth_64": outbounds("[" * 63 + "1" + "]" * 63),
    "depth_65": outbounds("[" * 64 + "1" + "]" * 64),
    "deep_objects": outbounds('{"a":' * 63 + "{}" + "}" * 63),
    "literals": outbounds("[true,false,null,0,-1.5e+3,nan,eee,-]"),
    "bad_literals": outbounds("[True,Infinity]"),
    "comment": outbounds("[/* c */1]"),
    "trailing_comma": outbounds('[{"a":1,},]'),
    "routing": doc(TUN, '"routing":{"rules":[{"type":"field","outboundTag":"direct",'
                   '"domain":["geosite:cn","!geosite:geolocation-!cn","domain:example.com",'
                   '"ext:geosite.dat:ads","regexp:^a\\\\.b$"],"ip":["geoip:private","!geoip:cn",'
                   '"ext-ip:geoip.dat:cn","10.0.0.0/8"]}]}'),
    "forbidden_strings": outbounds('["env:HOME","unix:/run/s","xdrive","ext:evil.dat:x",'
                                   '"geoip:env:x","! !ENV:x"]'),
    "forbidden_keys": outbounds('[{"streamSettings":{"tlsSettings":{"certificates":[{'
                                '"certificateFile":"/x.pem","keyFile":"/x.key"}]}}}]'),
    "folded_escaped": outbounds('[{"\\u212AeyFile":1,"ma\\u017FterKeyLog":2}]'),
    "folded_raw": outbounds('[{"\xe2\x84\xaaeyfile":1,"ma\xc5\xbfterkeylog":2}]'),
    "lookalikes": outbounds('[{"\\u212BeyFile":1,"\xe2\x84\xabeyfile":2,"\\u0455cript":3}]'),
    "escapes": outbounds('["\\u0041\\u00e9\\b\\f\\n\\r\\t\\\\\\/\\"","\xc3\xa9\xff"]'),
    "bad_escape": outbounds('["\\q","\\u12"]'),
    "control_byte": outbounds('["a\x01b"]'),
    "unterminated": '{"inbounds":[{"protocol":"tun',
    "long_key": outbounds('[{"' + "!" * 90 + 'env:' + "a" * 40 + '":1}]'),
    "long_value": outbounds('["' + " " * 95 + 'env:x","' + "A" * 300 + '"]'),
    "cut_marks_ext": doc(TUN, '"routing":{"rules":[{"ip":["' + "!" * 95 + 'ext:../../x.dat:y"]}]}'),
    "cut_at_threshold": outbounds('["' + "!" * 72 + "a" * 24 + '","' + "!" * 73 + "a" * 23 + '"]'),
    "cut_geo_prefix": outbounds('[{"' + " " * 64 + "geosite:" + "a" * 30 + '":1,"' + "!" * 90 +
                                'geoip:ext:x":2}]'),
    "cut_protocol_listen": doc(TUN + ',{"protocol":"' + "!" * 96 + 'ext:x","listen":"' + " " * 96 +
                               'unix:/s"}'),
    "long_ordinary": doc(TUN, '"routing":{"rules":[{"domain":["regexp:' + "a" * 300 + '","geosite:' +
                         "c" * 200 + '"]}]}'),
    "indented": doc(TUN, '"outbounds": [\n    {\n      "tag": "proxy",\n      "protocol": "vless",\n'
                    '      "settings": {\n        "vnext": [\n          {\n            "address": '
                    '"a.example",\n            "port": 443\n          }\n        ]\n      }\n    }\n  ]'),
}


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "corpus", "policy")
    os.makedirs(folder, exist_ok=True)
    for name, text in SEEDS.items():
        data = text.encode("latin-1") if any(ord(c) > 0x7F for c in text) else text.encode()
        with open(os.path.join(folder, name + ".json"), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
