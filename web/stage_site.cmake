# Copies the site sources, the npm script libraries and the fonts into DST.
# Run with: cmake -DSRC=<web folder> -DDST=<stage folder> -DSTAMP=<file> -P stage_site.cmake

set(NM ${SRC}/node_modules)
if(NOT EXISTS ${NM}/jquery/dist/jquery.min.js)
  message(FATAL_ERROR "web/node_modules is missing: run scripts/install-deps.sh (npm ci in web/)")
endif()

file(REMOVE_RECURSE ${DST})
file(COPY ${SRC}/templates ${SRC}/static DESTINATION ${DST})

set(S ${DST}/static)
file(COPY ${NM}/jquery/dist/jquery.min.js DESTINATION ${S}/js/jquery)
file(COPY ${NM}/jquery-ui/dist/jquery-ui.min.js DESTINATION ${S}/js/jquery-ui)
file(COPY ${NM}/jquery-ui/dist/themes/base/jquery-ui.min.css ${NM}/jquery-ui/dist/themes/base/images
     DESTINATION ${S}/css/jquery-ui)
file(COPY ${NM}/jquery-ui-touch-punch/jquery.ui.touch-punch.min.js DESTINATION ${S}/js/jquery-ui-touch-punch)
file(COPY ${NM}/jquery-color/dist/jquery.color.min.js DESTINATION ${S}/js/jquery-color)
file(COPY ${NM}/jcanvas/dist/umd/jcanvas.min.js DESTINATION ${S}/js/jcanvas)
file(COPY ${NM}/mathjs/lib/browser/math.js ${NM}/mathjs/lib/browser/math.js.LICENSE.txt DESTINATION ${S}/js/mathjs)

set(FONTS /usr/share/fonts/truetype/dejavu)
foreach(f DejaVuSans.ttf DejaVuSans-Bold.ttf DejaVuSansMono.ttf)
  if(NOT EXISTS ${FONTS}/${f})
    message(FATAL_ERROR "${FONTS}/${f} is missing: run scripts/install-deps.sh (fonts-dejavu-core)")
  endif()
  file(COPY ${FONTS}/${f} DESTINATION ${S}/fonts)
endforeach()

file(TOUCH ${STAMP})
