// Generated tunnel configurations shaped like the ones clients send: indented, many outbounds
// with nested stream settings, long routing rule lists of geosite:/geoip: entries, DNS sections,
// some escapes and raw UTF-8. Deterministic, so every run measures the same bytes.
#pragma once

#include <cstdint>
#include <string>

namespace quor::bench {

// Builds synthetic JSON tunnel configurations of a chosen size in one string. Build writes the
// fixed sections and, between them, calls Outbound, Rule and DnsServer until each list reaches its
// byte threshold. These append to the shared text_, directly or through Line, Hex and Number, and
// take their variety from Next, whose state starts at the seed. Each draw advances that state, so
// adding, removing or reordering one can change everything generated after it. LargeConfig and
// SmallConfig wrap the class with fixed seeds and sizes.
class ConfigWriter {
 public:
  // The seed must not be 0: shifts and XORs keep a zero state at zero, so every draw would return
  // 0.
  explicit ConfigWriter(uint64_t seed) : state_(seed) {}

  // A whole configuration of at least `size` bytes (and a little more).
  std::string Build(std::size_t outbounds_bytes, std::size_t rules_bytes, std::size_t dns_bytes) {
    // Only the text starts afresh; state_ runs on, so a second Build on the same writer gives
    // different bytes.
    text_.clear();
    text_ += "{\n  \"inbounds\": [\n";
    text_ +=
        "    {\n      \"tag\": \"tun-in\",\n      \"protocol\": \"tun\",\n      \"settings\": {\n"
        "        \"name\": \"tun_quor\",\n        \"mtu\": 9000,\n        \"stack\": \"system\",\n"
        "        \"autoRoute\": true,\n        \"strictRoute\": false\n      },\n"
        "      \"sniffing\": {\n        \"enabled\": true,\n        \"destOverride\": [\"http\", "
        "\"tls\", \"quic\"],\n        \"routeOnly\": true\n      }\n    },\n"
        "    {\n      \"tag\": \"socks-in\",\n      \"protocol\": \"socks\",\n      \"listen\": "
        "\"127.0.0.1\",\n      \"port\": 10808,\n      \"settings\": {\n        \"auth\": "
        "\"noauth\",\n        \"udp\": true\n      }\n    }\n  ],\n";
    text_ += "  \"outbounds\": [\n";
    std::size_t start = text_.size();
    // The size is tested before each entry, so the list overshoots its threshold by less than one
    // outbound. A threshold of 0 generates none, and the list still holds the two fixed entries
    // below.
    for (int i = 0; text_.size() - start < outbounds_bytes; ++i) Outbound(i);
    text_ +=
        "    {\n      \"tag\": \"direct\",\n      \"protocol\": \"freedom\"\n    },\n"
        "    {\n      \"tag\": \"block\",\n      \"protocol\": \"blackhole\"\n    }\n  ],\n";
    text_ += "  \"routing\": {\n    \"domainStrategy\": \"IPIfNonMatch\",\n    \"rules\": [\n";
    start = text_.size();
    // The first rule is written whatever the threshold. The separator goes before every later
    // rule, because nothing fixed follows that could absorb a trailing comma.
    for (int i = 0; i == 0 || text_.size() - start < rules_bytes; ++i) {
      if (i > 0) text_ += ",\n";
      Rule(i);
    }
    text_ += "\n    ]\n  },\n  \"dns\": {\n    \"servers\": [\n";
    start = text_.size();
    for (int i = 0; i == 0 || text_.size() - start < dns_bytes; ++i) {
      if (i > 0) text_ += ",\n";
      DnsServer(i);
    }
    text_ +=
        "\n    ],\n    \"queryStrategy\": \"UseIPv4\"\n  },\n"
        "  \"policy\": {\n    \"levels\": {\n      \"0\": {\n        \"handshake\": 4,\n"
        "        \"connIdle\": 300,\n        \"statsUserUplink\": true\n      }\n    }\n  },\n"
        "  \"stats\": {},\n"
        "  \"api\": {\n    \"tag\": \"api\",\n    \"listen\": \"127.0.0.1:10813\",\n"
        "    \"services\": [\"StatsService\"]\n  }\n}\n";
    // Returning a member copies it, so the whole text exists twice for a moment.
    return text_;
  }

 private:
  // One xorshift step on 64 bits. The result is bits 11 to 42 of the new state: the shift drops
  // the low 11 and the cast keeps the next 32.
  uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<uint32_t>(state_ >> 11);
  }
  template <std::size_t N>
  const char* Pick(const char* const (&choices)[N]) {
    return choices[Next() % N];
  }
  void Hex(int digits) {
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < digits; ++i) text_ += kDigits[Next() % 16];
  }
  void Number(uint32_t value) { text_ += std::to_string(value); }
  // Writes a complete line. Callers append to text_ themselves where a line contains Hex or Number
  // output, since those write straight to the buffer.
  void Line(int indent, const std::string& text) {
    text_.append(static_cast<std::size_t>(indent), ' ');
    text_ += text;
    text_ += '\n';
  }

  void Outbound(int i) {
    static const char* const kRegions[] = {
        "hk", "sg", "jp", "us", "de", "nl", "\xe9\xa6\x99\xe6\xb8\xaf"};
    static const char* const kNetworks[] = {"tcp", "ws", "grpc", "h2", "httpupgrade"};
    std::string region = Pick(kRegions);
    // The tag keeps the region's raw UTF-8, but the host must stay ASCII, so the one region longer
    // than two bytes becomes "hk" here. Outbound 5 in "sg" gets node5.sg.example.net.
    std::string host =
        "node" + std::to_string(i) + "." + (region.size() > 2 ? "hk" : region) + ".example.net";
    // Indexes kProtocols, and the branches below test the same numbers, so the order of that array
    // matters.
    int kind = static_cast<int>(Next() % 4);
    static const char* const kProtocols[] = {"vless", "vmess", "trojan", "shadowsocks"};
    Line(4, "{");
    Line(6, "\"tag\": \"proxy-" + region + "-" + std::to_string(i) + "\",");
    Line(6, std::string("\"protocol\": \"") + kProtocols[kind] + "\",");
    Line(6, "\"settings\": {");
    if (kind == 3) {
      Line(8, "\"servers\": [");
      Line(10, "{");
      Line(12, "\"address\": \"" + host + "\",");
      text_ += "            \"port\": ";
      // Ports run from 1024 to 61023.
      Number(1024 + Next() % 60000);
      text_ += ",\n            \"method\": \"2022-blake3-aes-128-gcm\",\n";
      text_ += "            \"password\": \"";
      Hex(32);
      text_ += "\"\n          }\n        ]\n";
    } else {
      Line(8, kind == 2 ? "\"servers\": [" : "\"vnext\": [");
      Line(10, "{");
      Line(12, "\"address\": \"" + host + "\",");
      Line(12, "\"port\": 443,");
      Line(12, "\"users\": [");
      Line(14, "{");
      text_ += "                \"id\": \"";
      // Groups of 8, 4, 4, 4 and 12 digits give the 36-character UUID layout; all digits are
      // random, version digit included.
      Hex(8);
      text_ += '-';
      Hex(4);
      text_ += '-';
      Hex(4);
      text_ += '-';
      Hex(4);
      text_ += '-';
      Hex(12);
      text_ += "\",\n";
      Line(16, kind == 0 ? "\"encryption\": \"none\"," : "\"security\": \"auto\",");
      Line(16, kind == 0 ? "\"flow\": \"xtls-rprx-vision\"," : "\"alterId\": 0,");
      Line(16, "\"level\": 0");
      Line(14, "}");
      Line(12, "]");
      Line(10, "}");
      Line(8, "]");
    }
    Line(6, "},");
    Line(6, "\"streamSettings\": {");
    std::string network = Pick(kNetworks);
    Line(8, "\"network\": \"" + network + "\",");
    // The short circuit means that only kind 0 consumes a draw here; about half of those outbounds
    // use reality.
    bool reality = kind == 0 && Next() % 2 == 0;
    Line(8, reality ? "\"security\": \"reality\"," : "\"security\": \"tls\",");
    if (reality) {
      Line(8, "\"realitySettings\": {");
      Line(10, "\"serverName\": \"www.microsoft.com\",");
      Line(10, "\"fingerprint\": \"chrome\",");
      text_ += "          \"publicKey\": \"";
      Hex(43);
      text_ += "\",\n          \"shortId\": \"";
      Hex(16);
      text_ += "\",\n          \"spiderX\": \"/\"\n        },\n";
    } else {
      Line(8, "\"tlsSettings\": {");
      Line(10, "\"serverName\": \"" + host + "\",");
      Line(10, "\"allowInsecure\": false,");
      Line(10, "\"alpn\": [\"h2\", \"http/1.1\"],");
      Line(10, "\"fingerprint\": \"chrome\"");
      Line(8, "},");
    }
    // The key is built from the network name, as in "wsSettings". Networks "tcp" and "h2" get no
    // block; the sockopt object that always follows keeps the trailing commas valid.
    if (network == "ws" || network == "httpupgrade") {
      Line(8, "\"" + network + "Settings\": {");
      Line(10, "\"path\": \"/ray?ed=2048\",");
      Line(10, "\"headers\": {");
      Line(12, "\"Host\": \"cdn" + std::to_string(i % 97) + ".example.com\"");
      Line(10, "}");
      Line(8, "},");
    } else if (network == "grpc") {
      Line(8, "\"grpcSettings\": {");
      Line(10, "\"serviceName\": \"grpc-" + std::to_string(i) + "\",");
      Line(10, "\"multiMode\": true,");
      Line(10, "\"idle_timeout\": 60");
      Line(8, "},");
    }
    Line(8, "\"sockopt\": {");
    Line(10, "\"mark\": 255,");
    Line(10, "\"tcpFastOpen\": true,");
    Line(10, "\"domainStrategy\": \"UseIP\"");
    Line(8, "}");
    Line(6, "},");
    Line(6, "\"mux\": {");
    Line(8, "\"enabled\": false,");
    Line(8, "\"concurrency\": -1");
    Line(6, "}");
    // The comma is unconditional because Build always puts the "direct" entry after the last
    // generated outbound.
    Line(4, "},");
  }

  void Rule(int i) {
    static const char* const kSites[] = {
        "cn",       "google",  "category-ads-all", "geolocation-!cn", "private",  "netflix",
        "telegram", "apple",   "microsoft",        "category-games",  "bilibili", "openai",
        "youtube",  "twitter", "steam@cn"};
    static const char* const kCountries[] = {"cn", "private", "us", "ru", "ir", "telegram"};
    static const char* const kTags[] = {"direct", "block", "proxy-hk-1", "proxy-jp-2"};
    Line(6, "{");
    Line(8, "\"type\": \"field\",");
    Line(8, std::string("\"outboundTag\": \"") + Pick(kTags) + "\",");
    // The index cycles through three shapes: remainder 0 has domains only, 1 has domains and
    // addresses, 2 has addresses only.
    if (i % 3 != 2) {
      text_ += "        \"domain\": [\n";
      // Between 8 and 127 entries.
      uint32_t count = 8 + Next() % 120;
      for (uint32_t k = 0; k < count; ++k) {
        text_ += k == 0 ? "          \"" : ",\n          \"";
        switch (Next() % 6) {
          case 0:
          case 1:
            text_ += "geosite:";
            text_ += Pick(kSites);
            break;
          case 2:
            text_ += "domain:site";
            Number(Next() % 100000);
            text_ += ".example.org";
            break;
          case 3:
            text_ += "full:www.host";
            Number(Next() % 1000);
            text_ += ".example.com";
            break;
          case 4:
            // The C++ literal puts two backslashes before each dot into the text, which JSON reads
            // as one, so the parsers meet escapes here.
            text_ += "regexp:^ads[0-9]+\\\\.tracker\\\\.example$";
            break;
          default:
            text_ += "keyword:telemetry";
            Number(Next() % 50);
        }
        text_ += '"';
      }
      text_ += "\n        ]";
    }
    if (i % 3 != 0) {
      // After a domain list the comma is still owed. Without one, the outboundTag line has already
      // written its comma and line break.
      text_ += i % 3 == 1 ? ",\n        \"ip\": [\n" : "        \"ip\": [\n";
      uint32_t count = 4 + Next() % 60;
      for (uint32_t k = 0; k < count; ++k) {
        text_ += k == 0 ? "          \"" : ",\n          \"";
        if (Next() % 2 == 0) {
          text_ += Next() % 4 == 0 ? "!geoip:" : "geoip:";
          text_ += Pick(kCountries);
        } else {
          // The first number stays within 0 to 223, below the multicast range, and the last two
          // are zero to match the /16 prefix.
          Number(Next() % 224);
          text_ += '.';
          Number(Next() % 256);
          text_ += ".0.0/16";
        }
        text_ += '"';
      }
      text_ += "\n        ]";
    }
    text_ += "\n      }";
  }

  void DnsServer(int i) {
    // Every fourth server, starting with the first, is a plain string; the others are objects.
    if (i % 4 == 0) {
      text_ += "      \"1.1.1.1\"";
      return;
    }
    Line(6, "{");
    Line(8, "\"address\": \"https://dns" + std::to_string(i % 7) + ".example/dns-query\",");
    text_ += "        \"domains\": [";
    uint32_t count = 3 + Next() % 30;
    for (uint32_t k = 0; k < count; ++k) {
      text_ += k == 0 ? "\"" : ", \"";
      text_ += Next() % 2 == 0 ? "geosite:google" : "domain:corp";
      Number(Next() % 1000);
      text_ += Next() % 8 == 0 ? ".\\u4e2d\\u56fd\"" : ".example\"";
    }
    text_ += "],\n        \"expectIPs\": [\"geoip:us\", \"geoip:private\"],\n";
    Line(8, "\"skipFallback\": true");
    text_ += "      }";
  }

  // Never zero once seeded with a nonzero value, as the xorshift step is invertible.
  uint64_t state_;
  std::string text_;
};

// The 64 MiB case: the largest configuration a tunnel request may carry.
inline std::string LargeConfig(std::size_t limit) {
  // Sets 64 KiB aside for the fixed sections and the overshoot of the three lists. The limit must
  // be at least 65536, or the unsigned subtraction wraps. For 67108864 the body is 67043328, split
  // into 26817331, 26817331 and 13408665 bytes.
  std::size_t body = limit - 65536;
  std::string text =
      ConfigWriter(0x9e3779b97f4a7c15ull).Build(body * 4 / 10, body * 4 / 10, body * 2 / 10);
  // An empty string reports a text over the limit; the benchmark's main checks for it and stops.
  return text.size() <= limit ? text : std::string();
}

// A few KiB, as a single-server client writes.
inline std::string SmallConfig() {
  // The three numbers are minimums for the lists alone, so the text is longer than their sum of
  // 5100 bytes.
  return ConfigWriter(42).Build(2500, 2000, 600);
}

}  // namespace quor::bench
