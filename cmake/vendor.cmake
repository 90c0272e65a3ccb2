# Copies the pages' browser libraries from web/node_modules (installed by
# scripts/deps.sh) into static/vendor/, where the service serves them as
# same-origin files. Run by the build as `cmake -DROOT=<source dir> -P`.
# Without the packages it warns and copies nothing: the pages then show
# Markdown previews as plain text.
set(modules ${ROOT}/web/node_modules)
set(dest ${ROOT}/static/vendor)
set(files
  "marked/lib/marked.esm.js|marked.esm.js"
  "marked/LICENSE|marked.LICENSE.txt"
  "dompurify/dist/purify.es.mjs|purify.es.mjs"
  "dompurify/LICENSE|dompurify.LICENSE.txt")
foreach(pair ${files})
  string(REPLACE "|" ";" parts "${pair}")
  list(GET parts 0 from)
  list(GET parts 1 to)
  if(NOT EXISTS ${modules}/${from})
    message(WARNING "static/vendor: ${from} is missing; run scripts/deps.sh")
    return()
  endif()
  file(MAKE_DIRECTORY ${dest})
  file(COPY_FILE ${modules}/${from} ${dest}/${to} ONLY_IF_DIFFERENT)
endforeach()
