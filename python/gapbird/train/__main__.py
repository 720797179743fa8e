from gapbird.train.cli import main

# Only when run: the site's API pages import every module of the package, and
# an import must not parse the documentation builder's own command line.
if __name__ == "__main__":
    main()
