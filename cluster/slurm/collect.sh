#!/bin/bash
#SBATCH --job-name=globespin-report
# Collects the status lines of a globespin run (see globespin-array.sh) into
# RUN_DIR/report.tsv, one line per file of RUN_DIR/files.txt in list order,
# and lists in RUN_DIR/failed.txt every file that did not get its thumbnail,
# ready to be given to submit.sh again. A file whose array task never wrote
# its line (a task cancelled, out of time or on a failed node) is reported
# with status "-" and listed too. When a task ran twice (requeued), a file's
# last line counts. Prints a one-line summary, also kept in RUN_DIR/summary.txt.
#
#   collect.sh RUN_DIR          (submit.sh queues it after the array's tasks)
set -euo pipefail
# File names are bytes, whatever the locale says.
export LC_ALL=C

run_dir=$1
shopt -s nullglob
status_files=("$run_dir"/status/*.tsv)

# A status line is STATUS, PATH and the program's closing line separated by
# tabs; the path may itself hold tabs, the closing line does not.
awk -v report="$run_dir/report.tsv.new" -v failed="$run_dir/failed.txt.new" '
  !in_list {
    i = index($0, "\t")
    rest = substr($0, i + 1)
    if (i == 0 || !match(rest, /\t[^\t]*$/)) next
    line[substr(rest, 1, RSTART - 1)] = $0
    next
  }
  {
    total++
    if ($0 in line) {
      print line[$0] > report
      status = substr(line[$0], 1, index(line[$0], "\t") - 1)
    } else {
      print "-\t" $0 "\tno status: its array task did not finish" > report
      status = "-"
    }
    if (status == "0") done++
    else if (status == "skip") skipped++
    else {
      print $0 > failed
      if (status == "-") missing++; else bad++
    }
  }
  END {
    printf "%d files: %d done, %d skipped, %d failed, %d without status\n",
      total, done, skipped, bad, missing
  }
' "${status_files[@]}" in_list=1 "$run_dir/files.txt" >"$run_dir/summary.txt"
touch "$run_dir/report.tsv.new" "$run_dir/failed.txt.new"
mv "$run_dir/report.tsv.new" "$run_dir/report.tsv"
mv "$run_dir/failed.txt.new" "$run_dir/failed.txt"
cat "$run_dir/summary.txt"
