/*
 * Exercises the cell-level service functions against an EngineCell that the fixture places in the
 * process-wide singleton slot, checking both their results and what they leave in the cell. Each
 * test gets a fresh cell, and the slot is emptied afterwards. Settings are read back from the
 * cell's replication state or through a getter. Background loops are observed through their task
 * slots and stop notifications, and environment variables come from in-memory maps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/services/cell_services.h"
#include "env_fixture.h"

namespace rodad::engine::services {
namespace {

using testing::fake_env;

// A cell published in ENGINE_SINGLETON by hand, with just what the services touch.
class CellServices : public ::testing::Test {
 protected:
  // The slot and cell_ share one object, so a write that a service makes through the slot is
  // visible when a test reads cell_.
  void SetUp() override {
    cell_ = std::make_shared<EngineCell>();
    cell_->runtime = *Runtime::build(1);
    cell_->closed = std::make_shared<std::atomic<bool>>(false);
    engine_singleton().cell = cell_;
  }
  void TearDown() override { engine_singleton().cell.reset(); }

  std::shared_ptr<EngineCell> cell_;
};

TEST_F(CellServices, AnEmptySlotIsACellMissing) {
  engine_singleton().cell.reset();
  // The lambda is generic because the functions return different value types. Testing !r first
  // matters, since error() may only be read on a failed result.
  const auto missing = [](const auto& r) { return !r && r.error().message == "engine cell missing"; };
  EXPECT_TRUE(missing(set_trust_threshold(0.5)));
  EXPECT_TRUE(missing(set_storage_budget_bytes(10)));
  EXPECT_TRUE(missing(cache_budget_bytes()));
  EXPECT_TRUE(missing(cache_usage_backend()));
  EXPECT_TRUE(missing(disk_pressure_state()));
  EXPECT_EQ(set_trust_threshold(0.5).error().kind, ServiceError::Kind::runtime_error);
}

TEST_F(CellServices, TrustThresholdIsClampedAndNaNRefused) {
  const double inf = std::numeric_limits<double>::infinity();
  // Values are cut to the range 0 to 1, so 1.5 is stored as 1.0 and -3 as 0.0. The infinities land
  // on the nearer bound instead of being refused.
  const std::pair<double, double> cases[] = {{1.5, 1.0}, {-3, 0.0}, {0.25, 0.25}, {inf, 1.0}, {-inf, 0.0}, {0.0, 0.0}};
  for (const auto& [given, stored] : cases) {
    ASSERT_TRUE(set_trust_threshold(given).has_value()) << given;
    EXPECT_EQ(cell_->replication.read()->trust_threshold, stored) << given;
  }
  // The loop above ended with 0.0 stored, so 0.7 is set first to show that the refused NaN leaves
  // the earlier value in place.
  ASSERT_TRUE(set_trust_threshold(0.7).has_value());
  const auto nan = set_trust_threshold(std::nan(""));
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().kind, ServiceError::Kind::value_error);
  EXPECT_EQ(cell_->replication.read()->trust_threshold, 0.7);
}

TEST_F(CellServices, StorageBudgetKeepsTheOtherFieldsAndStopsTheRunningSweeper) {
  ASSERT_TRUE(set_trust_threshold(0.7).has_value());
  // A slot entry with a null first member and a bare stop notification is enough here: the test
  // only watches whether the setter fires it.
  auto running = std::make_shared<StopNotification>();
  cell_->sweeper_task.store({nullptr, running});

  // This is 10 GiB, which does not fit in 32 bits; cut to 32 bits it would read back as
  // 2147483648.
  ASSERT_TRUE(set_storage_budget_bytes(10737418240ULL).has_value());
  EXPECT_TRUE(running->fired());
  EXPECT_EQ(*cache_budget_bytes(), 10737418240ULL);
  EXPECT_EQ(cell_->replication.read()->trust_threshold, 0.7);

  ASSERT_TRUE(set_storage_budget_bytes(UNBOUNDED_BUDGET).has_value());
  EXPECT_EQ(*cache_budget_bytes(), UNBOUNDED_BUDGET);
  EXPECT_FALSE(cell_->sweeper_task.occupied());
}

TEST_F(CellServices, DiskMonitorIsInstalledOnlyWhenAskedAndCloseStopsBothLoops) {
  ASSERT_TRUE(install_disk_pressure_monitor(*cell_, std::nullopt, fake_env({})).has_value());
  EXPECT_FALSE(disk_pressure_state()->active);
  EXPECT_EQ(disk_pressure_state()->snapshot.free_bytes, UINT64_MAX);
  EXPECT_FALSE(cell_->disk_monitor_task.occupied());

  DiskPressureArgument bad;  // not a dict
  const auto refused = install_disk_pressure_monitor(*cell_, bad, fake_env({}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "disk_pressure must be a dict of overrides");
  EXPECT_EQ(cell_->disk_monitor, nullptr);

  // One threshold variable is enough to ask for the monitor. A threshold of 16 PiB lies above the
  // free space of ordinary disks, so the tier is host_at_risk on the usual test machine. The state
  // is read without waiting, so the first reading has to be published by the time the install
  // returns.
  ASSERT_TRUE(install_disk_pressure_monitor(*cell_, std::nullopt,
                                            fake_env({{"RODAD_OVIZARA_DISK_HOST_AT_RISK_BYTES", "16 PiB"},
                                                      {"NUVRA_DATA_DIR", "."}}))
                  .has_value());
  const auto state = disk_pressure_state();
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->active);
  EXPECT_EQ(state->snapshot.tier, DiskPressureTier::host_at_risk);
  EXPECT_LT(state->snapshot.free_bytes, UINT64_MAX);

  // The stop handle is copied out first because stopping empties the slot, after which it could
  // not be reached from there.
  const auto loop_stop = cell_->disk_monitor_task.task->stop;
  auto sweeper_stop = std::make_shared<StopNotification>();
  cell_->sweeper_task.store({nullptr, sweeper_stop});
  stop_background_tasks(*cell_);
  EXPECT_TRUE(loop_stop->fired());
  EXPECT_TRUE(sweeper_stop->fired());
  EXPECT_FALSE(cell_->disk_monitor_task.occupied());
  EXPECT_NE(cell_->disk_monitor, nullptr);  // the last snapshot stays readable
}

}  // namespace
}  // namespace rodad::engine::services
