// The signer-operations table without Python: what a failing signer answers, and the task cell's
// contract with the executor (one callback, freed by the executor's convention).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

#include "engine/services/signer_ops.h"

namespace rodad::engine::services {
namespace {

using keyring::Bytes;
using keyring::ByteView;
using keyring::KeyringError;
using keyring::KeyringErrorKind;

// A deployment signer whose every operation fails with a hardware error.
class BrokenSigner final : public keyring::HardwareSigner {
 public:
  keyring::ClassicalAlgorithm algorithm() const override { return keyring::ClassicalAlgorithm::EcdsaP256; }
  keyring::HardwareType hardware_type() const override { return keyring::HardwareType::TpmFirmware; }
  std::expected<Bytes, KeyringError> public_key() const override { return fail(); }
  std::expected<Bytes, KeyringError> sign(ByteView) const override { return fail(); }
  std::expected<keyring::PlatformAttestation, KeyringError> attestation() const override {
    return std::unexpected(error());
  }
  std::expected<void, KeyringError> generate_key(const keyring::KeyGenerationParams&) const override { return {}; }
  std::expected<bool, KeyringError> key_exists(std::string_view) const override { return false; }
  std::expected<void, KeyringError> delete_key(std::string_view) const override { return {}; }
  const std::string& key_alias() const override { return alias_; }
  keyring::StorageDescriptor storage_descriptor() const override { return {keyring::StorageDescriptor::InMemory{}}; }

 private:
  static KeyringError error() { return {KeyringErrorKind::HardwareError, "nuvra-tpm-plugin signer_sign failed (code 7)"}; }
  static std::expected<Bytes, KeyringError> fail() { return std::unexpected(error()); }
  std::string alias_ = "broken";
};

TEST(SignerOps, SignerFailuresAreTheKeyringTextWithoutPrefix) {
  // The handle's name differs from the signer's alias "broken", so an answer shows which of the
  // two it came from.
  const KeyringSignerHandle handle{"deploy", std::make_shared<BrokenSigner>(), nullptr};
  // The custom delimiter is needed because the text itself contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early.
  const std::string err = R"j({"Err":"Hardware security error: nuvra-tpm-plugin signer_sign failed (code 7)"})j";
  EXPECT_EQ(run_signer_op(handle, parse_signer_op(R"({"Sign":{"data":[1]}})")), err);
  EXPECT_EQ(run_signer_op(handle, parse_signer_op(R"({"PublicKey":{}})")), err);
  // KeyId is answered from the handle, so it succeeds although the signer fails, and the unknown
  // field in its record is ignored.
  EXPECT_EQ(run_signer_op(handle, parse_signer_op(R"({"KeyId":{"ignored":1}})")), R"({"KeyId":"deploy"})");
}

TEST(SignerOps, OperationRecordsAreNamedAsStructVariantsOnce) {
  // Returns a fixed word when the text parses, so an unexpected success shows up as a mismatch
  // instead of reading an error that is not there.
  const auto failure = [](std::string_view text) {
    auto op = parse_signer_op(text);
    return op ? std::string("decoded") : op.error().message();
  };
  // An array is read as the record's fields in order, so an empty one is a length error; a number
  // is no record at all and gives a type error.
  EXPECT_EQ(failure(R"({"Sign":[]})"), "invalid length 0, expected struct variant SignerOp::Sign with 1 element");
  EXPECT_EQ(failure(R"({"KeyId":7})"), "invalid type: integer `7`, expected struct variant SignerOp::KeyId");
  EXPECT_EQ(failure(R"({"PqcSign":{}})"), "missing field `data`");
}

TEST(SignerOps, TaskCellAnswersOnceAndFollowsTheExecutorsConvention) {
  const KeyringSignerHandle handle{"deploy", std::make_shared<BrokenSigner>(), nullptr};
  // The signer is given this process's own pid, which lets its tasks run the operation instead of
  // answering the fork error.
  Signer* signer = new_signer(handle, static_cast<uint32_t>(::getpid()));
  ASSERT_EQ(signer->vtable->abi_version, SIGNER_ABI_VERSION);
  struct Seen {
    int calls = 0;
    std::string json;
  } seen;
  const std::string op = R"({"KeyId":{}})";
  // The callback is a plain function pointer and cannot capture, so its state travels through the
  // context pointer; seen must therefore outlive the cell.
  TaskOpaque* cell = signer->vtable->build_op(
      signer->data, reinterpret_cast<const uint8_t*>(op.data()), op.size(),
      [](void* ctx, const uint8_t* json, uint64_t len) {
        auto* s = static_cast<Seen*>(ctx);
        ++s->calls;
        s->json.assign(reinterpret_cast<const char*>(json), len);
      },
      &seen);
  ASSERT_NE(cell, nullptr);
  // The task keeps its own references: dropping the signer record first changes nothing.
  signer->vtable->drop(signer->data);
  delete signer;
  // Building the cell runs nothing; the answer comes during the first poll.
  EXPECT_EQ(seen.calls, 0);
  EXPECT_EQ(cell->vtable->poll(cell->task, nullptr), 0);
  EXPECT_EQ(cell->vtable->poll(cell->task, nullptr), 0);  // a spurious poll answers nothing more
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.json, R"({"KeyId":"deploy"})");
  ASSERT_NE(cell->vtable->size, 0u);
  // destroy ends the task's contents but leaves its storage, which is freed separately. The cell
  // goes last because the vtable and task pointers are read through it.
  cell->vtable->destroy(cell->task);
  std::free(cell->task);
  std::free(cell);
}

// Counting the calls tells a single answer from none or a repeated one; json keeps the latest
// text.
struct Seen {
  int calls = 0;
  std::string json;
};

// Copies the bytes, so the test can compare them after the cell that produced them is gone.
void record_answer(void* ctx, const uint8_t* json, uint64_t len) {
  auto* s = static_cast<Seen*>(ctx);
  ++s->calls;
  s->json.assign(reinterpret_cast<const char*>(json), len);
}

// Plays the executor's part at the end of a task and may itself trigger the callback, so the
// context given to build_op must still be alive here.
void release(TaskOpaque* cell) {
  cell->vtable->destroy(cell->task);
  std::free(cell->task);
  std::free(cell);
}

// Another process than the engine's is what a forked child sees: the same memory, another pid.
TEST(SignerOps, ATaskOutsideTheEnginesProcessAnswersTheForkErrorOnce) {
  const KeyringSignerHandle handle{"deploy", std::make_shared<BrokenSigner>(), nullptr};
  const auto own = static_cast<uint32_t>(::getpid());
  const std::string op = R"({"KeyId":{}})";
  const auto* text = reinterpret_cast<const uint8_t*>(op.data());
  // Polled, the answer comes from poll and the release must not repeat it; unpolled, the release
  // has to give it. Either way the count ends at 1.
  for (const bool polled : {true, false}) {
    // Any pid other than the current one will do, so own + 1 stands in for a fork without making a
    // child.
    Signer* signer = new_signer(handle, own + 1);
    Seen seen;
    TaskOpaque* cell = signer->vtable->build_op(signer->data, text, op.size(), record_answer, &seen);
    if (polled) EXPECT_EQ(cell->vtable->poll(cell->task, nullptr), 0);
    release(cell);  // released unpolled, as the executor does in a child
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.json, FORK_ERROR_RESULT);
    signer->vtable->drop(signer->data);
    delete signer;
  }
  // In the engine's own process a task released unrun (a runtime shutting down) says nothing.
  Signer* signer = new_signer(handle, own);
  Seen seen;
  release(signer->vtable->build_op(signer->data, text, op.size(), record_answer, &seen));
  EXPECT_EQ(seen.calls, 0);
  signer->vtable->drop(signer->data);
  delete signer;
}

// Both the executor and the signer carry a pid that is not this process's, so spawn has to dispose
// of the cell itself instead of queueing it for the runtime's worker.
TEST(SignerOps, TheExecutorOutsideTheEnginesProcessReleasesTasksUnpolled) {
  auto runtime = Runtime::build(1);
  ASSERT_TRUE(runtime.has_value());
  AsyncExecutor* executor = new_async_executor(*runtime, static_cast<uint32_t>(::getpid()) + 1);
  const KeyringSignerHandle handle{"deploy", std::make_shared<BrokenSigner>(), nullptr};
  Signer* signer = new_signer(handle, static_cast<uint32_t>(::getpid()) + 1);
  Seen seen;
  // Sign would give the hardware error if it reached the broken signer, so the fork error below
  // shows that it was not called.
  const std::string op = R"({"Sign":{"data":[1]}})";
  // spawn takes over the cell, which is why the test does not release it afterwards.
  executor->vtable->spawn(executor->data, signer->vtable->build_op(signer->data, reinterpret_cast<const uint8_t*>(op.data()),
                                                                   op.size(), record_answer, &seen));
  // Answered before spawn returns, without a worker and without the signer.
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.json, FORK_ERROR_RESULT);
  signer->vtable->drop(signer->data);
  delete signer;
  // As with the signer, drop gives up what data refers to and delete frees the record around it,
  // so drop must come first.
  executor->vtable->drop(executor->data);
  delete executor;
}

}  // namespace
}  // namespace rodad::engine::services
