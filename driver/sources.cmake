# The driver library's sources, and those of them compiled on their own where
# sources are batched (wvx_batch_sources, each layer of the driver a part of
# its own): those reaching the upper MAC's entry from beside the part that the
# tests with its doubles link (a program links only the batches it reaches),
# and each file that defines a name of its own that another file of its batch
# defines too. The stress programs, which compile some of the same files,
# batch them alike.
file(GLOB_RECURSE WAVREX6_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/driver/win_driver/*.cpp)
list(FILTER WAVREX6_SOURCES EXCLUDE REGEX "/miniport/ndis5x/")
set(WAVREX6_ALONE
  win_driver/common/utilities/utilbss.cpp
  win_driver/hmac/hmacconnection/hcnctterm.cpp
  win_driver/hmac/hmacmgmtframe/hmacmgmtextraie.cpp
  win_driver/hmac/hmacmgmtframe/hmacmgmtframe.cpp
  win_driver/hmac/hmacpanconnection/hpancnctclient.cpp
  win_driver/hmac/hmacpolicymanager/hpolicyconfig.cpp
  win_driver/hmac/hmacpolicymanager/hpolicyexclude.cpp
  win_driver/hmac/hmacpolicymanager/hpolicylegacyoid.cpp
  win_driver/hmac/hmacpolicymanager/hpolicyoid.cpp
  win_driver/hmac/hmacpolicymanager/hpolicyphy.cpp
  win_driver/hmac/hmacpolicymanager/hpolicyphyoid.cpp
  win_driver/hmac/hmacpolicymanager/hpolicyplov.cpp
  win_driver/hmac/hmacpolicymanager/hpolicyroam.cpp
  win_driver/hmac/hmacqos/hqosts.cpp
  win_driver/hmac/hmacrx/hmacrx.cpp
  win_driver/hmac/hmacsecurity/hseccntmeasure.cpp
  win_driver/hmac/hmacsecurity/hsecprivacy.cpp
  win_driver/hmac/hmacsecurity/hsecservice.cpp
  win_driver/hmac/hmacsys/hmacsys.cpp
  win_driver/hmac/hmacsys/hmacsysdot11reset.cpp
  win_driver/hmac/hmactx/hmactx.cpp
  win_driver/miniport/ndis60/miniportmanager60.cpp
  win_driver/mmac/mmacmeasurements/mmeasure.cpp
  win_driver/mmac/mmacpower/mmacpowertt.cpp
  win_driver/mmac/mmacradar/mrdr.cpp
  win_driver/mmac/mmacrfkill/mmacrfkill.cpp
  win_driver/mmac/mmacscan/mscn.cpp
  win_driver/mmac/mmacscheduler/mmacschedagreement.cpp
  win_driver/mmac/mmacscheduler/mmacscheduler.cpp
  win_driver/mmac/mmacsecurity/mmacsecservice.cpp
  win_driver/mmac/mmacsv/msvstation.cpp
  win_driver/mmac/mmactx/mmactxcomplete.cpp
  win_driver/mmac/mmactx/mmactxview.cpp
  win_driver/mmac/mmacwowlan/mmacwowlan.cpp
  win_driver/tesk/nicstate.cpp
  )
list(TRANSFORM WAVREX6_ALONE PREPEND ${CMAKE_SOURCE_DIR}/driver/)

# The NDIS 5.1 driver's sources: its binding (miniport/ndis5x) and the files of
# the shared layers that only it has (*_ndis5.cpp), on the framework and the
# adaptation layer. The other layers join it as they take the NDIS 5 packet
# layer.
list(FILTER WAVREX6_SOURCES EXCLUDE REGEX "_ndis5\\.cpp$")
file(GLOB_RECURSE WAVREX5_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/driver/win_driver/common/*.cpp
  ${CMAKE_SOURCE_DIR}/driver/win_driver/adaptationlayer/*.cpp
  ${CMAKE_SOURCE_DIR}/driver/win_driver/miniport/miniportcommon.cpp
  ${CMAKE_SOURCE_DIR}/driver/win_driver/miniport/ndis5x/*.cpp
  ${CMAKE_SOURCE_DIR}/driver/win_driver/*_ndis5.cpp)
# The NDIS 6 forms of the NDIS-version layer.
list(FILTER WAVREX5_SOURCES EXCLUDE REGEX "/common/utilities/(mpdl|mpdl80211|utilphy)\\.cpp$")
set(WAVREX5_ALONE)
