#!/bin/sh
# runs after the files are replaced
echo "upgrade finished"
