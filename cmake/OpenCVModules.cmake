# OpenCV without its CMake package: Debian ships OpenCVConfig.cmake only in
# libopencv-dev, which drags in every module (viz, dnn, videoio, ...). We
# install the three modules we call and import them here as lq::opencv.
if(NOT TARGET lq::opencv)
  find_path(LQ_OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
  add_library(lq_opencv INTERFACE)
  add_library(lq::opencv ALIAS lq_opencv)
  target_include_directories(lq_opencv SYSTEM INTERFACE ${LQ_OPENCV_INCLUDE_DIR})
  foreach(module calib3d features2d flann imgproc core)
    find_library(LQ_OPENCV_${module} opencv_${module} REQUIRED)
    target_link_libraries(lq_opencv INTERFACE ${LQ_OPENCV_${module}})
  endforeach()
endif()
