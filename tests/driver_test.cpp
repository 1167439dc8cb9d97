// The driver's pieces: input readers, misalignment, command line.
#include "program/driver.h"
#include "test_support.h"

namespace icp {
namespace {

// Each record is six numbers, whatever the line breaks. Reading stops at the first token that is
// not a finite number, and an unfinished group is dropped. So in the third case "word" ends
// reading after one record and the third line is never reached. In the last case the overflowing
// 1e999 comes after only five numbers, so nothing is kept.
TEST(ReadPointRecords, GroupsOfSixAcrossLines) {
  struct Case { const char* text; std::vector<double> expected; };
  const Case cases[] = {
      {"1 2 3\n4 5 6\n", {1, 2, 3, 4, 5, 6}},
      {"1 2 3 4 5 6 7 8 9 10 11 12 13", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"1 2 3 4 5 6\n1 2 word 4 5 6\n1 2 3 4 5 6\n", {1, 2, 3, 4, 5, 6}},
      {"", {}},
      {"  \n\t ", {}},
      {"-1e-3 +2 3.5e2 0 0 1", {-1e-3, 2, 350, 0, 0, 1}},
      {"1 2 3 4 5 1e999 7", {}},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    EXPECT_EQ(readPointRecords(in), c.expected) << c.text;
  }
}

// Up to six numbers are read and any beyond them are ignored, as the 99 shows. An unreadable
// token, whether a word or an overflow such as 1e999, ends reading. The 7 after it is never used,
// and every slot not filled stays zero.
TEST(ReadTransform, MissingValuesStayZero) {
  struct Case { const char* text; std::array<double, 6> expected; };
  const Case cases[] = {
      {"", {0, 0, 0, 0, 0, 0}},
      {"0.1 0.2 0.3 1 2 3 99", {0.1, 0.2, 0.3, 1, 2, 3}},
      {"0.5\n-1", {0.5, -1, 0, 0, 0, 0}},
      {"0.5 1e999 7", {0.5, 0, 0, 0, 0, 0}},
      {"0.5 x 7", {0.5, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    EXPECT_EQ(readTransform(in), c.expected) << c.text;
  }
}

// The rotation is Rz(a0)·Rx(a1)·Rz(a2), checked on a vector in each case. In the second case
// (1,0,0) is turned by a2 about z to (0,1,0), then by a1 about x to (0,0,1), and a0 = 0 leaves it
// there.
TEST(Misalignment, AnglesAboutZXZ) {
  struct Case { double a0, a1, a2; Vector3d p, expected; };
  const Case cases[] = {
      {M_PI / 2, 0, 0, {1, 0, 0}, {0, 1, 0}},
      {0, M_PI / 2, M_PI / 2, {1, 0, 0}, {0, 0, 1}},  // z by a2 first, then x by a1
      {0, M_PI / 2, 0, {0, 1, 0}, {0, 0, 1}},
  };
  // The norm of the difference is compared, so one tolerance covers all three coordinates at once.
  for (const Case& c : cases)
    EXPECT_LT((misalignmentRotation(c.a0, c.a1, c.a2) * c.p - c.expected).norm(), 1e-15);
  // (pi/2, 0, 0) with t = (1, 2, 3) moves (1, 0, 0) to (1, 3, 3).
  EXPECT_LT((misalignmentRotation(M_PI / 2, 0, 0) * Vector3d(1, 0, 0) + Vector3d(1, 2, 3) -
             Vector3d(1, 3, 3)).norm(), 1e-15);
  // Either z angle alone is the same rotation about z.
  EXPECT_TRUE(misalignmentRotation(0.7, 0, 0).isApprox(misalignmentRotation(0, 0, 0.7), 1e-15));
  // Arbitrary angles, one of them negative, pin down the full product order, which the right-angle
  // cases alone could not do.
  const Matrix3d R = misalignmentRotation(0.3, -1.1, 2.0);
  EXPECT_TRUE(R.isApprox(test::axisAngle(0.3, Vector3d::UnitZ()) * test::axisAngle(-1.1, Vector3d::UnitX()) *
                             test::axisAngle(2.0, Vector3d::UnitZ()), 1e-14));
}

// Puts a program name in front as argv[0], so the cases list only real arguments. The vector is
// taken by value, so the caller's list is left unchanged.
ParsedCommandLine parse(std::vector<const char*> args) {
  args.insert(args.begin(), "icpbench");
  return parseCommandLine(static_cast<int>(args.size()), args.data());
}

// Without arguments the pass count is 0 and there is no method. A count can go up to the largest
// 32-bit value. A parameter after a code that takes none is dropped and param stays 0. "--" ends
// the options. The smallest normal double is accepted as a kernel scale.
TEST(CommandLine, ValidLines) {
  struct Case { std::vector<const char*> args; std::uint32_t passes; const char* code; double param; };
  const Case cases[] = {
      {{}, 0, nullptr, 0},
      {{"7"}, 7, nullptr, 0},
      {{"0", "p2"}, 0, "p2", 0},
      {{"4294967295", "pl2"}, 4294967295u, "pl2", 0},
      {{"3", "p2", "extra", "args"}, 3, "p2", 0},   // parameterless code ignores the rest
      {{"3", "pl2", "0.5"}, 3, "pl2", 0},          // parameter given to a code without one
      {{"3", "prw", "-1.5"}, 3, "prw", -1.5},
      {{"3", "plrw", "1e-3"}, 3, "plrw", 1e-3},
      {{"3", "p1h", "0.01"}, 3, "p1h", 0.01},
      {{"3", "phuber", "2.2250738585072014e-308"}, 3, "phuber", 2.2250738585072014e-308},  // DBL_MIN
      {{"--", "2", "p2t"}, 2, "p2t", 0},
  };
  for (const Case& c : cases) {
    const ParsedCommandLine p = parse(c.args);
    // An empty error string is how the parser reports success.
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(p.options.passes, c.passes);
    // A missing method, a null pointer, is compared as an empty code.
    EXPECT_EQ(p.options.method ? std::string(p.options.method->code) : "", c.code ? c.code : "");
    EXPECT_EQ(p.options.param, c.param);
  }
  // Help is set by -h or --help, even when more arguments follow.
  EXPECT_TRUE(parse({"-h"}).options.help);
  EXPECT_TRUE(parse({"--help", "3"}).options.help);
}

// A pass count must be bare digits that fit in 32 bits. A sign, a fraction, a leading space, an
// empty string and 4294967296 (2^32) are all refused. Method codes are case-sensitive. A kernel
// scale must be a positive normal number. 2.2250738585072e-308 lies just below the smallest normal
// double, so it is refused as subnormal. --gicp-neighbours accepts only whole numbers from 1 to
// 100000.
TEST(CommandLine, Errors) {
  struct Case { std::vector<const char*> args; const char* message; };
  const Case cases[] = {
      {{"abc"}, "not a pass count"},
      {{"-1"}, "not a pass count"},
      {{"3.5"}, "not a pass count"},
      {{"99999999999"}, "not a pass count"},
      {{"4294967296", "p2"}, "not a pass count"},
      {{""}, "not a pass count"},
      {{" 3"}, "not a pass count"},
      {{"5", "pX"}, "unknown method 'pX' (valid: p2 p2t p1 pi prw prwt p1h pl2 pl1 pli plrw pl1h "
                    "pcauchy pgm ptukey pwelsch phuber plcauchy plgm pltukey plwelsch plhuber plgicp plsym)"},
      {{"5", "P2"}, "unknown method"},
      {{"5", "prw"}, "needs a parameter"},
      {{"5", "pl1h"}, "needs a parameter"},
      {{"5", "prw", "1", "2"}, "takes one parameter"},
      {{"5", "prw", "x"}, "not a finite number"},
      {{"5", "prw", "1.5x"}, "not a finite number"},
      {{"5", "plrw", "nan"}, "not a finite number"},
      {{"5", "prwt", "inf"}, "not a finite number"},
      {{"5", "prwt", "1e999"}, "not a finite number"},
      {{"5", "p1h", "0"}, "must be > 0"},
      {{"5", "pl1h", "-0.1"}, "must be > 0"},
      {{"5", "ptukey"}, "needs a parameter"},
      {{"5", "pcauchy", "0"}, "the kernel scale of pcauchy must be > 0"},
      {{"5", "plwelsch", "-1"}, "the kernel scale of plwelsch must be > 0"},
      // Subnormal scales: Huber's weights k / |r| used to change with them.
      {{"5", "phuber", "1e-320"}, "the kernel scale of phuber must be > 0 and a normal number"},
      {{"5", "plhuber", "5e-324"}, "the kernel scale of plhuber must be > 0 and a normal number"},
      {{"5", "ptukey", "2.2250738585072e-308"}, "the kernel scale of ptukey must be > 0 and a normal"},
      {{"--gicp-neighbours", "0", "5", "plgicp"}, "--gicp-neighbours takes a whole number from 1 to 100000; got '0'"},
      {{"--gicp-neighbours", "2.5", "5", "plgicp"}, "--gicp-neighbours takes a whole number"},
      {{"--gicp-neighbours", "100001", "5", "plgicp"}, "--gicp-neighbours takes a whole number"},
      {{"--frobnicate", "5", "p2"}, "unknown option"},
  };
  for (const Case& c : cases) {
    const ParsedCommandLine p = parse(c.args);
    // Only a substring is matched, so a case may give just the start of a longer message.
    EXPECT_NE(p.error.find(c.message), std::string::npos)
        << (c.args.empty() ? "" : c.args[0]) << ": got '" << p.error << "'";
  }
}

}  // namespace
}  // namespace icp

namespace icp {
namespace {

// apply composes each new step on the left. After (R1,t1) and then (R2,t2), the total maps x to
// R2(R1 x + t1) + t2, so R = R2·R1 and t = R2·t1 + t2. The cloud moved step by step must equal the
// cloud moved once by the total.
TEST(PoseError, IncrementsComposeOnTheLeft) {
  const PointMatrix X = test::randomCloud(10, 70);
  const Matrix3d R1 = test::axisAngle(0.4, Vector3d(1, 0, 0)), R2 = test::axisAngle(-0.7, Vector3d(0, 1, 1));
  const Vector3d t1(1, 2, 3), t2(-2, 0.5, 1);
  TotalMotion total;
  total.apply(R1, t1);
  total.apply(R2, t2);
  const PointMatrix moved = test::transformCloud(R2, t2, test::transformCloud(R1, t1, X));
  // The sum of squared differences over all points is compared, so any single point off by more
  // than about 1e-13 fails.
  EXPECT_LT((test::transformCloud(total.R, total.t, X) - moved).norm(), 1e-13);
}

// poseError gives the remaining angle in degrees and the remaining distance. With no motion yet, a
// rotation of pi/6 gives 30 and a shift of (3,4,0) gives 5.
TEST(PoseError, AngleAndDistanceToTheMisalignment) {
  const Matrix3d R0 = misalignmentRotation(0.3, -0.2, 0.5);
  const Vector3d t0(0.1, -0.4, 0.2);
  TotalMotion total;
  // A tolerance of zero demands an exact 0 for the identity.
  EXPECT_NEAR(poseError(total, Matrix3d::Identity(), Vector3d::Zero())[0], 0, 0);
  const auto before = poseError(total, test::axisAngle(M_PI / 6, Vector3d(1, 2, 2)), Vector3d(3, 4, 0));
  EXPECT_NEAR(before[0], 30, 1e-12);
  EXPECT_NEAR(before[1], 5, 1e-14);
  // Undo the misalignment in two non-commuting steps: first the rotation
  // about a point, then the rest.
  total.apply(R0.transpose(), Vector3d(1, 1, 1));
  // Composed on the left, the two steps give R = R0ᵀ and t = (1,1,1) − R0ᵀ·t0 − (1,1,1) = −R0ᵀ·t0.
  // That is exactly the inverse of (R0, t0), so both errors should fall to rounding.
  total.apply(Matrix3d::Identity(), -(R0.transpose() * t0 + Vector3d(1, 1, 1)));
  const auto after = poseError(total, R0, t0);
  EXPECT_LT(after[0], 1e-12);
  EXPECT_LT(after[1], 1e-15);
  // Near a half turn the angle is still accurate.
  EXPECT_NEAR(poseError(TotalMotion(), test::axisAngle(M_PI - 1e-9, Vector3d(0, 0, 1)), t0)[0],
              180 - 1e-9 * 180 / M_PI, 1e-10);
}

// The primal simplex is the default, and "primal" may also be named explicitly.
TEST(CommandLine, SimplexOption) {
  EXPECT_FALSE(parse({"5", "pl1"}).options.settings.simplex.dual);
  EXPECT_FALSE(parse({"--simplex", "primal", "5", "pl1"}).options.settings.simplex.dual);
  const ParsedCommandLine p = parse({"--simplex", "dual", "--pose", "x.txt", "5", "pli"});
  EXPECT_TRUE(p.options.settings.simplex.dual);
  EXPECT_EQ(p.options.poseFile, "x.txt");
  EXPECT_EQ(p.options.passes, 5u);
  // A missing value, the wrong case ("Dual") and a number given as the value are all refused.
  for (auto args : {std::vector<const char*>{"--simplex"}, {"--simplex", "Dual", "5"}, {"--simplex", "5", "pl1"}})
    EXPECT_NE(parse(args).error.find("--simplex takes"), std::string::npos);
}

// External is the default solver. --solver ipm does not clear --simplex, which stays set.
TEST(CommandLine, SolverOption) {
  EXPECT_EQ(parse({"5", "pl1"}).options.settings.solver, Solver::External);
  EXPECT_EQ(parse({"--solver", "external", "5", "p1"}).options.settings.solver, Solver::External);
  // Both options together: --simplex is kept for the external path.
  const ParsedCommandLine p = parse({"--solver", "ipm", "--simplex", "dual", "5", "pi"});
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.options.settings.solver, Solver::Ipm);
  EXPECT_TRUE(p.options.settings.simplex.dual);
  // Each of the three bad forms gives exactly this message and nothing more.
  for (auto args : {std::vector<const char*>{"--solver"}, {"--solver", "IPM", "5"}, {"--solver", "5", "pl1"}})
    EXPECT_EQ(parse(args).error, "--solver takes 'external' or 'ipm'");
}

// An output must have a non-empty name. It is compared with result.txt and the input files after
// "./" is removed, and the message shows the name as it was given and then the name it collides
// with.
TEST(CommandLine, PoseOption) {
  EXPECT_EQ(parse({"--pose", "pose.txt", "5", "p2"}).options.poseFile, "pose.txt");
  EXPECT_EQ(parse({"5", "p2"}).options.poseFile, "");
  EXPECT_NE(parse({"--pose"}).error.find("needs a file name"), std::string::npos);
  EXPECT_NE(parse({"--pose", "", "5"}).error.find("needs a file name"), std::string::npos);
  EXPECT_EQ(parse({"--pose", "./result.txt", "5"}).error,
            "--pose ./result.txt and result.txt are the same file");
  EXPECT_EQ(parse({"--pose", "data/points.xyz", "5"}).error,
            "--pose data/points.xyz and data/points.xyz are the same file");
}

}  // namespace
}  // namespace icp

namespace icp {
namespace {

// csdp's problem and answer for p1 and pi, the copy of pli's program: named
// as an input or output, refused; other methods, the built-in solver and a
// run without passes write none.
TEST(CommandLine, ScratchFilesOfTheMethod) {
  struct Case { std::vector<const char*> args; const char* error; };
  const Case cases[] = {
      {{"--pose", "prob.res", "2", "p1"}, "--pose prob.res and the scratch file prob.res of p1 are the same file"},
      {{"--motion", "./prob.dat-s", "1", "pi"}, "--motion ./prob.dat-s and the scratch file prob.dat-s of pi are the same file"},
      {{"--moving", "data/../prob.res", "1", "pi"}, "--moving data/../prob.res and the scratch file prob.res of pi are the same file"},
      {{"--motion", "glpk.mps.gz", "2", "pli"}, "--motion glpk.mps.gz and the scratch file glpk.mps.gz of pli are the same file"},
      {{"--simplex", "dual", "--moving", "glpk.mps.gz", "1", "pli"}, "--moving glpk.mps.gz and the scratch file glpk.mps.gz of pli are the same file"},
      {{"--pose", "prob.res", "2", "pli"}, ""},
      {{"--pose", "glpk.mps.gz", "2", "p1"}, ""},
      {{"--pose", "glpk.mps.gz", "2", "pl1"}, ""},
      {{"--pose", "prob.res", "2", "p2"}, ""},
      {{"--solver", "ipm", "--pose", "prob.res", "2", "p1"}, ""},
      {{"--solver", "ipm", "--moving", "glpk.mps.gz", "2", "pli"}, ""},
      {{"--pose", "prob.res", "0", "p1"}, ""},
      {{"--pose", "prob.res", "2"}, ""},
  };
  // Paths such as "data/../prob.res" are normalised before the comparison. Cases with an empty
  // expected error show where no scratch file applies: another method, the ipm solver, zero passes
  // or no method at all.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(parse(c.args).error, c.error);
  }
}

// --version and --list-methods end parsing, so the bogus arguments after them raise no error.
TEST(CommandLine, VersionAndMethodListStopParsing) {
  EXPECT_TRUE(parse({"--version", "bogus"}).options.version);
  EXPECT_TRUE(parse({"--list-methods", "5", "pX"}).options.listMethods);
  EXPECT_EQ(parse({"--list-methods"}).error, "");
  EXPECT_EQ(versionText().rfind("icpbench ", 0), 0u);
}

// The listing is what the tools parse: one tab-separated line per method,
// in table order, with a parameter meaning exactly where one is needed.
TEST(MethodTable, ListingHasOneLinePerMethod) {
  std::istringstream in(methodListText());
  std::string line;
  std::size_t k = 0;
  for (; std::getline(in, line); ++k) {
    // Checked before indexing, so extra lines cannot read past the table.
    ASSERT_LT(k, methodTable().size());
    const MethodInfo& m = methodTable()[k];
    std::vector<std::string> fields;
    std::istringstream row(line);
    for (std::string f; std::getline(row, f, '\t');) fields.push_back(f);
    ASSERT_EQ(fields.size(), 5u) << line;
    EXPECT_EQ(fields[0], m.code);
    // findMethod must return the table's own entry, not merely one with an equal code.
    EXPECT_EQ(findMethod(fields[0]), &m);
    EXPECT_EQ(fields[2], m.plane ? "plane" : "point");
    // A "-" in the fifth field marks a method that takes no parameter.
    EXPECT_EQ(fields[4] != "-", m.needsParam) << line;
  }
  // Also fails when the listing has fewer lines than the table.
  EXPECT_EQ(k, methodTable().size());
}

}  // namespace
}  // namespace icp

namespace icp {
namespace {

// The seed accepts the largest 64-bit value. Each corruption is held as an optional, so a given 0
// (--outliers 0) is kept as set, not as absent.
TEST(CommandLine, ExperimentOptions) {
  const ParsedCommandLine p =
      parse({"--moving", "scan.xyz", "--subsample", "400", "--overlap", "0.7", "--outliers", "0",
             "--noise", "1e-4", "--seed", "18446744073709551615", "--max-distance", "0.5",
             "--trim", "0.9", "--motion", "motion.txt", "5", "p2"});
  ASSERT_EQ(p.error, "");
  const Options& o = p.options;
  EXPECT_EQ(o.movingFile, "scan.xyz");
  EXPECT_EQ(o.corruptions.subsample, std::optional<std::size_t>(400));
  EXPECT_EQ(o.corruptions.overlap, std::optional<double>(0.7));
  EXPECT_EQ(o.corruptions.outliers, std::optional<double>(0));
  EXPECT_EQ(o.corruptions.noise, std::optional<double>(1e-4));
  EXPECT_EQ(o.corruptions.seed, 18446744073709551615u);
  EXPECT_EQ(o.rejection.maxDistance, 0.5);
  EXPECT_EQ(o.rejection.trim, 0.9);
  EXPECT_EQ(o.motionFile, "motion.txt");
  EXPECT_EQ(o.passes, 5u);

  // Without them nothing is corrupted or rejected, and the seed has its default.
  const Options d = parse({"5", "p2"}).options;
  EXPECT_FALSE(d.corruptions.any());
  EXPECT_EQ(d.corruptions.seed, kDefaultSeed);
  EXPECT_FALSE(d.rejection.active());
  // A trim of 1 is stored but keeps every pair, so rejection stays inactive.
  EXPECT_TRUE(parse({"--trim", "1", "5", "p2"}).options.rejection.trim == 1);
  EXPECT_FALSE(parse({"--trim", "1", "5", "p2"}).options.rejection.active());
}

// --subsample takes a positive whole number below 2^31. --overlap and --trim take a fraction in
// (0, 1], and --outliers one in [0, 1]. --noise takes a finite value of at least 0. --seed fits in
// 64 bits and takes no exponent form. --max-distance must be above 0. Outputs are checked against
// each other and against the inputs after path normalisation, and the message names the option of
// the other file.
TEST(CommandLine, ExperimentOptionErrors) {
  struct Case { std::vector<const char*> args; const char* message; };
  const Case cases[] = {
      {{"--moving"}, "--moving needs a file name"},
      {{"--moving", "", "5"}, "--moving needs a file name"},
      {{"--motion"}, "--motion needs a file name"},
      {{"--subsample", "0", "5"}, "--subsample takes a whole number"},
      {{"--subsample", "-3", "5"}, "--subsample takes a whole number"},
      {{"--subsample", "2.5", "5"}, "--subsample takes a whole number"},
      {{"--subsample", "2147483648", "5"}, "--subsample takes a whole number"},
      {{"--subsample"}, "--subsample takes a whole number"},
      {{"--overlap", "0", "5"}, "--overlap takes a fraction > 0 and <= 1; got '0'"},
      {{"--overlap", "1.01", "5"}, "--overlap takes a fraction"},
      {{"--overlap", "nan", "5"}, "--overlap takes a fraction"},
      {{"--outliers", "-0.1", "5"}, "--outliers takes a fraction >= 0 and <= 1"},
      {{"--outliers", "1.5", "5"}, "--outliers takes a fraction"},
      {{"--noise", "-1", "5"}, "--noise takes a standard deviation >= 0"},
      {{"--noise", "inf", "5"}, "--noise takes a standard deviation"},
      {{"--noise", "x", "5"}, "--noise takes a standard deviation"},
      {{"--seed", "-1", "5"}, "--seed takes a whole number"},
      {{"--seed", "18446744073709551616", "5"}, "--seed takes a whole number"},
      {{"--seed", "1e3", "5"}, "--seed takes a whole number"},
      {{"--max-distance", "0", "5"}, "--max-distance takes a distance > 0"},
      {{"--max-distance", "-1", "5"}, "--max-distance takes a distance > 0"},
      {{"--trim", "0", "5"}, "--trim takes a fraction > 0 and <= 1"},
      {{"--trim", "2", "5"}, "--trim takes a fraction"},
      // Outputs apart from each other and from the inputs.
      {{"--motion", "result.txt", "5"}, "--motion result.txt and result.txt are the same file"},
      {{"--motion", "m.txt", "--pose", "./m.txt", "5"}, "are the same file"},
      {{"--pose", "data/points.xyz", "5"}, "--pose data/points.xyz and data/points.xyz are the same file"},
      {{"--motion", "data/../data/transform.txt", "5"}, "and data/transform.txt are the same file"},
      {{"--moving", "scan.xyz", "--motion", "scan.xyz", "5"}, "--motion scan.xyz and --moving scan.xyz are the same file"},
      {{"--model", "m.ply", "--pose", "m.ply", "5"}, "--pose m.ply and --model m.ply are the same file"},
      {{"--model"}, "--model needs a file name"},
  };
  for (const Case& c : cases) {
    const ParsedCommandLine p = parse(c.args);
    // Every case has at least one argument, so c.args[0] exists.
    EXPECT_NE(p.error.find(c.message), std::string::npos)
        << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "") << ": got '" << p.error << "'";
  }
}

// An option after the positional arguments would be ignored and its output
// missing; other extra arguments stay ignored.
TEST(CommandLine, OptionAfterPositionalsIsAnError) {
  // Known options after the positionals are refused, and "-h" after "--" counts as one.
  for (auto args : {std::vector<const char*>{"5", "pl2", "--pose", "p.txt"},
                    {"5", "--motion", "m.txt"}, {"5", "p2", "x", "--trim", "0.5"},
                    {"5", "prw", "1", "--seed", "3"}, {"--", "5", "p2", "-h"}}) {
    const ParsedCommandLine p = parse(args);
    EXPECT_NE(p.error.find("must come before PASSES"), std::string::npos) << p.error;
  }
  // An unknown word after the extra arguments is ignored like any other extra argument.
  EXPECT_EQ(parse({"5", "p2", "extra", "--unknown"}).error, "");
}

}  // namespace
}  // namespace icp
