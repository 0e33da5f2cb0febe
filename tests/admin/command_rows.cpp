/*
 * Joins the account, topology and access rows, in that order, into one table that is built on the
 * first call and shared by later callers.
 */
#include "admin/command_rows.hpp"

namespace tarnwick_test {

std::vector<CommandRow> account_rows();
std::vector<CommandRow> topology_rows();
std::vector<CommandRow> access_rows();

const std::vector<CommandRow>& command_rows() {
  static const std::vector<CommandRow> rows = [] {
    std::vector<CommandRow> all;
    for (auto family : {account_rows, topology_rows, access_rows}) {
      for (CommandRow& row : family()) all.push_back(row);
    }
    return all;
  }();
  return rows;
}

}  // namespace tarnwick_test
