# Labels and costs of the tests of one gtest binary. ctest includes this file once it has listed the
# binary's tests (gatewarden_discover_tests in tests/CMakeLists.txt writes the call), with
#   gw_label          the binary's label ("unit", "integration", "threaded"), which every test
#                     carries already
#   gw_tests          every test of the binary
#   gw_mariadb_tests  those of them that need the MariaDB server of scripts/with-mariadb
# ctest reads it under no policy version: no if(IN_LIST) here.

# Tests that spend about a minute of real time on what the fake-clock tests and the Release build's
# run already prove: the label "long". The Release stage of scripts/run-tests runs them, its
# sanitizer stage leaves them out (-LE 'soak|long').
set(gw_long_tests
  "^FleetTest\\."          # clustered Alertmanagers' group intervals, real daemons
  "^AlarmRateRealTime\\."  # the robot's limit over a real minute
  "^RobotBadMinuteTest\\.(TwoBadGateway|ASlowRobot)"  # retries and answers in real seconds
  "^AlarmDigestTest\\.ThreeHundredPairs"  # a 300-pair incident, with the key and without
  "^PacedSenderTlsTest\\.SlowRobotIsWaited"  # a robot that answers in 2.5 s
  "^DingRelayTest\\.TakesTenThousand"  # a 9 MB notification and the sends before the stop
)

# The slowest tests with about the seconds each takes on a busy 2-CPU machine, as their COST: ctest
# starts the costliest first. Without it, a run with no timings of an earlier run (CI's fresh
# machine) starts them in file order, and the last of them runs on alone at the end.
set(gw_test_costs
  "^FleetTest\\.ThreeDaemons"                                            50
  "^FleetTest\\.OneMessagePerGroup"                                      40
  "^FleetTest\\.TwoRelays"                                               25
  "^AlarmRateRealTime\\."                                                62
  "^PortUsageMonitorMariaDbTest\\.SurvivesTheServerStoppingAndStarting"  20
  "^DatabaseFaultsMariaDb\\.ServerKilled"                                20
  "^DatabaseFaultsMariaDb\\."                                            12
  "^DatabaseStall\\."                                                    13
  "^GaPass\\.ParallelPasses"                                             11
  "^PacedSenderTlsTest\\.SendsStayWithinTheRatePerMinute"                  12
  "GaNodeFaults\\.DaemonSurvivesAndRecovers/(trickle|noread)"            10
  "^AlertmanagerTest\\.PathDown"                                         10
  "^InitLogTest\\.ConcurrentWritersNeverInterleave"                       9
  "^PacedSenderTlsTest\\.HostilePeerRepliesFailWithinTheirBounds"            9
  "^PortUsageMonitorFaultTest\\.AStalledServer"                            7
  "^PrometheusMariaDbTest\\."                                              8
)

list(LENGTH gw_test_costs gw_cost_count)
math(EXPR gw_cost_last "${gw_cost_count} - 2")
foreach(gw_test IN LISTS gw_tests)
  set(gw_labels "${gw_label}")
  list(FIND gw_mariadb_tests "${gw_test}" gw_at)
  if(NOT gw_at EQUAL -1)
    list(APPEND gw_labels mariadb)
  endif()
  foreach(gw_pattern IN LISTS gw_long_tests)
    if(gw_test MATCHES "${gw_pattern}")
      list(APPEND gw_labels long)
    endif()
  endforeach()
  if(NOT gw_labels STREQUAL gw_label)
    set_tests_properties("${gw_test}" PROPERTIES LABELS "${gw_labels}")
  endif()
  foreach(gw_i RANGE 0 ${gw_cost_last} 2)
    list(GET gw_test_costs ${gw_i} gw_pattern)
    if(gw_test MATCHES "${gw_pattern}")
      math(EXPR gw_j "${gw_i} + 1")
      list(GET gw_test_costs ${gw_j} gw_cost)
      set_tests_properties("${gw_test}" PROPERTIES COST ${gw_cost})
      break()
    endif()
  endforeach()
endforeach()
