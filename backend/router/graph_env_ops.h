#pragma once
// Sharing the core's graph environments: graphs and the host join and leave
// the environment of their priority by reference count; the core environment
// is opened for the first user and closed after the last. The default
// environment (priority 100) lives as long as the provider.
#include <cstdint>
#include <optional>

#include "backend/objects/graph_env_table.h"
#include "backend/objects/settings_store.h"

class RouterOrmand;

namespace zelto::pexil {

struct GraphEnvOpenResult {
  uint64_t status;
  uint32_t slot;  // 1001 unless the status is 0
};

uint32_t acquireGraphEnvironment(GraphEnvironmentTable& table, const GraphEnvConfig& request);
uint32_t findGraphEnvironment(GraphEnvironmentTable& table, const GraphEnvConfig& request);
std::optional<GraphEnvConfig> getGraphEnvironmentSlot(GraphEnvironmentTable& table, uint32_t slot);
void setGraphEnvHandle(GraphEnvironmentTable& table, uint32_t slot, uint64_t handle);
void setDefaultGraphEnvHandle(GraphEnvironmentTable& table, uint64_t handle);

// The caller holds the table mutex.
void releaseGraphEnvironment(RouterOrmand& router, GraphEnvironmentTable& table, uint32_t slot);
uint64_t openGraphEnvironmentHandle(RouterOrmand& router, GraphEnvironmentTable& table, uint32_t slot,
                                    uint32_t priority);

// These take the table mutex.
void closeGraphEnvironment(RouterOrmand& router, GraphEnvironmentTable& table, uint32_t slot);
GraphEnvOpenResult addToGraphEnvironment(RouterOrmand& router, GraphEnvironmentTable& table,
                                         const GraphEnvConfig& request);
// A loaded graph's use of the environment of its priority: as add and close,
// and counted among the environment's graphs, whose references the host's
// destroy message cannot take away. A closing environment is joined by
// nobody: add, join and update answer {1100, 1001} for it.
GraphEnvOpenResult joinGraphEnvironment(RouterOrmand& router, GraphEnvironmentTable& table,
                                        const GraphEnvConfig& request);
void leaveGraphEnvironment(RouterOrmand& router, GraphEnvironmentTable& table, uint32_t slot);
// Moves a graph (its slot index is graph setting 2) to the environment of the
// request's priority, as a graph user. When the next environment cannot be
// opened the graph is left in none (setting 2 = 1001).
GraphEnvOpenResult updateGraphEnvironment(RouterOrmand& router, GraphEnvironmentTable& table,
                                          GraphPexilSettings& graph, const GraphEnvConfig& request);
uint64_t openDefaultGraphEnv(RouterOrmand& router, GraphEnvironmentTable& table);
void closeDefaultGraphEnv(RouterOrmand& router, GraphEnvironmentTable& table);
// The terminate-polling message's close of the default environment: at once
// when no loaded graph uses it; otherwise it is marked closing, keeps its
// handle for its graphs and is closed when the last of them leaves.
void closeDefaultGraphEnvWhenUnused(RouterOrmand& router, GraphEnvironmentTable& table);
// Opens the core environment of every slot in use that has none, in slot order.
uint64_t openExistingGraphEnvironments(RouterOrmand& router, GraphEnvironmentTable& table);

// Messages 52 and 53: the priority is the u32 after the 8-byte header. A null
// router or table (no provider) answers 1100; a message of fewer than 12
// bytes, 1004.
uint64_t createEnvHandler(RouterOrmand* router, GraphEnvironmentTable* table, const void* message, uint32_t length);
// A priority whose slot is free is a miss (1004); the default slot closes as
// any other, by one reference, and never below one. A destroy that would take
// a loaded graph's reference (all the others are gone) is refused with 1100,
// and nothing changes.
uint64_t destroyEnvHandler(RouterOrmand* router, GraphEnvironmentTable* table, const void* message, uint32_t length);

}  // namespace zelto::pexil
