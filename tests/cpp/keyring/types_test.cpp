// Keyring vocabulary: error texts, storage descriptors, the alias rule and the data directory.
#include <gtest/gtest.h>

#include "keyring/key_files.h"
#include "keyring/keyring_error.h"
#include "keyring/platform.h"
#include "keyring/signer.h"
#include "keyring_test_util.h"

namespace rodad::keyring {
namespace {

using test::ScopedEnv;

// Every kind gets the same detail, "d", so a row whose text lacks it shows that the detail is
// dropped. That holds for NoPlatformSupport, AuthenticationRequired and AuthenticationFailed,
// which have fixed texts. The wording can't be derived from the enumerator: StorageError renders
// as "Storage failed: d", for example.
TEST(KeyringError, RenderedTextOfEveryVariant) {
  using K = KeyringErrorKind;
  const struct {
    K kind;
    const char* text;
  } cases[] = {
      {K::NoPlatformSupport, "No hardware security module available on this platform"},
      {K::HardwareNotAvailable, "Hardware not available: d"},
      {K::KeyNotFound, "Key not found: d"},
      {K::KeyAlreadyExists, "Key already exists: d"},
      {K::KeyGenerationFailed, "Key generation failed: d"},
      {K::SigningFailed, "Signing failed: d"},
      {K::AttestationFailed, "Attestation failed: d"},
      {K::AuthenticationRequired, "User authentication required"},
      {K::AuthenticationFailed, "User authentication failed"},
      {K::HardwareError, "Hardware security error: d"},
      {K::PlatformError, "Platform error: d"},
      {K::SerializationError, "Serialization error: d"},
      {K::InvalidConfig, "Invalid configuration: d"},
      {K::NotSupported, "Operation not supported: d"},
      {K::InitializationFailed, "Initialization failed: d"},
      {K::InvalidKey, "Invalid key: d"},
      {K::StorageError, "Storage failed: d"},
      {K::OperationFailed, "Operation failed: d"},
  };
  for (const auto& c : cases) EXPECT_EQ(keyring_error_fmt(KeyringError{c.kind, "d"}), c.text);
}

// A byte with no matching type gives an empty optional instead of some default type. Zero and 14
// are both refused, while 5 maps to TpmFirmware.
TEST(HardwareType, ZeroNamesNothing) {
  EXPECT_FALSE(hardware_type_from_byte(0).has_value());
  EXPECT_FALSE(hardware_type_from_byte(14).has_value());
  EXPECT_EQ(hardware_type_from_byte(5), HardwareType::TpmFirmware);
}

// The path decides disk_path(), not the hardware flag: a Hardware descriptor has one only when its
// blob_path is set, and a SoftwareFile has one although it is not hardware backed. Quotes inside a
// path are escaped in the text form but stay as they are in disk_path().
TEST(StorageDescriptor, TextFormAndDerivedProperties) {
  using SD = StorageDescriptor;
  const struct {
    SD descriptor;
    const char* text;
    bool hardware;
    std::optional<std::string> disk;
  } cases[] = {
      {SD{SD::Hardware{HardwareType::TpmFirmware, std::nullopt}},
       "Hardware { hardware_type: TpmFirmware, blob_path: None }", true, std::nullopt},
      {SD{SD::Hardware{HardwareType::TpmFirmware, "/d/a.tpmplugin_signer"}},
       "Hardware { hardware_type: TpmFirmware, blob_path: Some(\"/d/a.tpmplugin_signer\") }", true,
       "/d/a.tpmplugin_signer"},
      {SD{SD::SoftwareFile{"/d/my \"key\".p256.key"}},
       "SoftwareFile { path: \"/d/my \\\"key\\\".p256.key\" }", false, "/d/my \"key\".p256.key"},
      {SD{SD::SoftwareOsKeyring{"secret-service", OsKeyringScope::User}},
       "SoftwareOsKeyring { backend: \"secret-service\", scope: User }", false, std::nullopt},
      {SD{SD::InMemory{}}, "InMemory", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.descriptor.to_string(), c.text);
    EXPECT_EQ(c.descriptor.is_hardware_backed(), c.hardware) << c.text;
    const auto disk = c.descriptor.disk_path();
    EXPECT_EQ(disk.has_value(), c.disk.has_value()) << c.text;
    // The presence check above doesn't stop the test, so both optionals are tested here before
    // either is dereferenced.
    if (disk && c.disk) {
      EXPECT_EQ(disk->string(), *c.disk);
    }
  }
}

// Where an alias breaks two rules, the row fixes which one is reported: "../escape" holds both a
// separator and "..", and the separator wins. Two dots are refused even inside a name, as in
// "x..y", but a single leading dot is fine. The limit counts bytes, so a name of 233 passes and
// one of 234 fails.
TEST(KeyAlias, OnlyNamesThatStayInTheDirectory) {
  const struct {
    // An owning string with an explicit length is needed for the NUL row: built from a plain C
    // string, "a\0b" would end after the "a" and be accepted.
    std::string alias;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"agent", nullptr},
      {"deploy-key_01.v2", nullptr},
      {"ключ", nullptr},
      {".hidden", nullptr},
      {"", "it is empty"},
      {"../escape", "it contains a path separator"},
      {"a/b", "it contains a path separator"},
      {"/etc/passwd", "it contains a path separator"},
      {"a\\b", "it contains a path separator"},
      {"..", "it contains \"..\""},
      {"x..y", "it contains \"..\""},
      {std::string("a\0b", 3), "it contains a NUL byte"},
      {std::string(kMaxKeyAliasBytes, 'k'), nullptr},
      {std::string(kMaxKeyAliasBytes + 1, 'k'), "it is longer than 233 bytes"},
      {std::string(100000, 'k'), "it is longer than 233 bytes"},
  };
  for (const auto& c : cases) {
    auto r = validate_key_alias(c.alias);
    if (!c.refusal) {
      EXPECT_TRUE(r.has_value()) << c.alias;
      continue;
    }
    // A fatal check, because the lines below read r.error(), which exists only when the alias was
    // refused.
    ASSERT_FALSE(r.has_value()) << c.alias;
    EXPECT_EQ(r.error().kind, KeyringErrorKind::InvalidConfig);
    EXPECT_NE(r.error().detail.find(c.refusal), std::string::npos) << r.error().to_string();
    EXPECT_TRUE(r.error().to_string().starts_with("Invalid configuration: key alias "));
  }
}

TEST(DataDir, EnvironmentRules) {
  // An unset variable (nullopt) and an empty one ("") are different inputs: unset falls through to
  // XDG_DATA_HOME and then HOME, while empty is taken literally and gives an empty path. A
  // relative NUVRA_DATA_DIR is also used as it stands, but a relative XDG_DATA_HOME is ignored in
  // favour of HOME.
  const struct {
    std::optional<std::string> nuvra, xdg, home;
    std::string expected;
  } cases[] = {
      {"/srv/nuvra", "/xdg", "/home/u", "/srv/nuvra"},
      {"relative/dir", std::nullopt, "/home/u", "relative/dir"},
      {"", std::nullopt, "/home/u", ""},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/nuvra-verify"},
      {std::nullopt, "/xdg", "/home/u", "/xdg/nuvra-verify"},
      {std::nullopt, "relative-xdg", "/home/u", "/home/u/.local/share/nuvra-verify"},
      {"\xff\xfe", std::nullopt, "/home/u", "/home/u/.local/share/nuvra-verify"},  // not UTF-8
  };
  for (const auto& c : cases) {
    // The three guards live until the end of the iteration, so the lookup below runs under this
    // row's environment.
    ScopedEnv nuvra("NUVRA_DATA_DIR", c.nuvra), xdg("XDG_DATA_HOME", c.xdg), home("HOME", c.home);
    EXPECT_EQ(keyring_data_dir().string(), c.expected) << c.nuvra.value_or("(unset)");
  }
}

// A setting that would follow the working folder names no folder a later start finds again.
TEST(DataDir, OnlyAnAbsoluteSettingIsAFolderToKeep) {
  // In these rows a setting is refused exactly when no folder is kept. Leaving the variable unset
  // is no refusal, since the HOME default is absolute.
  const struct {
    std::optional<std::string> nuvra;
    std::optional<std::string> kept;  // persistent_keyring_data_dir
    bool refused;                     // data_dir_setting_refusal
  } cases[] = {
      {"/srv/nuvra", "/srv/nuvra", false},
      {"relative/dir", std::nullopt, true},
      {"./dir", std::nullopt, true},
      {"", std::nullopt, true},
      {std::nullopt, "/home/u/.local/share/nuvra-verify", false},
  };
  for (const auto& c : cases) {
    // XDG_DATA_HOME and HOME are pinned so that only NUVRA_DATA_DIR varies and the developer's own
    // environment can't change the result.
    ScopedEnv nuvra("NUVRA_DATA_DIR", c.nuvra), xdg("XDG_DATA_HOME", std::nullopt), home("HOME", "/home/u");
    const auto kept = persistent_keyring_data_dir();
    EXPECT_EQ(kept ? std::optional<std::string>(kept->string()) : std::nullopt, c.kept) << c.nuvra.value_or("(unset)");
    EXPECT_EQ(data_dir_setting_refusal().has_value(), c.refused) << c.nuvra.value_or("(unset)");
  }
}

}  // namespace
}  // namespace rodad::keyring
